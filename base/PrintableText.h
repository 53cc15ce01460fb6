#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tidewarden::base {

// One UTF-8 sequence at p (with `left` bytes there) as a code point and its length in bytes. A
// byte that does not start a valid sequence (a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF, a sequence cut short) reads as U+FFFD of length 1, so every
// byte is consumed and decoding always moves on.
std::pair<char32_t, std::size_t> decodeUtf8(const unsigned char* p, std::size_t left);

// Appends code point `c` (at most U+10FFFF, no surrogate) to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t c);

// C0 controls, DEL and the C1 controls U+0080 to U+009F.
inline bool isControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// The invisible marks and overrides that change the direction of the text around them (LRM, RLM,
// ALM, the embeddings and overrides U+202A to U+202E, the isolates U+2066 to U+2069). In a name
// they could turn our own words around it backwards.
bool isBidiControl(char32_t c);

// Quotation marks of every script and style, and the look-alikes (backquote, primes, quote
// ornaments) that a reader would take for one.
bool isQuotationMark(char32_t c);

// Text that came from the other side of a connection (a name, an error text), made safe for one
// line of a terminal or a log: valid UTF-8 stays as it is, invalid bytes become U+FFFD, and every
// control character is written out as an escape (\x1b, \r, \n, \x7f, \u0085, \u202e) so that
// nothing a peer sends can move the cursor, clear the screen, start a line of its own or turn the
// line around.
std::string printableText(std::string_view text);

// A name that the other side chose (a phone's, a computer's), made fit to stand inside our own
// sentences as a name and nothing more: one line (control characters and line separators become
// spaces, runs of spaces one, the ends trimmed), the direction controls removed, every quotation
// mark replaced by U+02BC (a modifier letter apostrophe, so "Anna's iPhone" reads the same but a
// name can never close the quotes we put around it), invalid UTF-8 and non-characters as U+FFFD.
std::string displayName(std::string_view name);

// displayName(name) between straight double quotes, as our log lines and sentences put a name.
std::string quotedName(std::string_view name);

}  // namespace tidewarden::base
