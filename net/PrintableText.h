#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tidewarden {

// One UTF-8 sequence at p (with `left` bytes there) as a code point and its length in bytes. A
// byte that does not start a valid sequence (a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF, a sequence cut short) reads as U+FFFD of length 1, so every
// byte is consumed and decoding always moves on.
std::pair<char32_t, std::size_t> decodeUtf8(const unsigned char* p, std::size_t left);

// C0 controls, DEL and the C1 controls U+0080 to U+009F.
inline bool isControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Text that came from the other side of a connection (a name, an error text), made safe for one
// line of a terminal or a log: valid UTF-8 stays as it is, invalid bytes become U+FFFD, and every
// control character is written out as an escape (\x1b, \r, \n, \x7f, \u0085) so that nothing a
// peer sends can move the cursor, clear the screen or start a line of its own.
std::string printableText(std::string_view text);

}  // namespace tidewarden
