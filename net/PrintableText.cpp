/*
 * Turns untrusted bytes into one line of displayable text. printableText() walks the input by the
 * lengths decodeUtf8() returns, copying or escaping each code point. A backslash in the input is
 * copied unchanged, so the output cannot be reliably turned back into the input.
 */
#include "net/PrintableText.h"

#include <cstdio>

namespace tidewarden {

// `left` must be at least 1, since p[0] is read before any check.
std::pair<char32_t, std::size_t> decodeUtf8(const unsigned char* p, std::size_t left) {
    constexpr char32_t replacement = 0xFFFD;
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0, minimum = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07, minimum = 0x10000;
    else return {replacement, 1};
    if (left < length) return {replacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        // Only the lead byte is given up, so the next byte gets its own chance: E2 82 41 becomes
        // two U+FFFD and then "A".
        if ((p[i] & 0xC0) != 0x80) return {replacement, 1};
        value = (value << 6) | (p[i] & 0x3F);
    }
    // `minimum` catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence
    // must reach.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {replacement, 1};
    return {value, length};
}

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = decodeUtf8(p + i, text.size() - i);
        char escape[8];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c)), out += escape;
        else if (isControlCharacter(c)) std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c)), out += escape;
        else if (c == 0xFFFD && (length == 1)) out += "\xef\xbf\xbd";
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace tidewarden
