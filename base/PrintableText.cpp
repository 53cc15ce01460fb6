/*
 * Decodes UTF-8 and rebuilds foreign text for output in two ways. printableText() keeps what it
 * can and spells controls out as escapes; displayName() drops, replaces or merges characters, and
 * quotedName() puts its result in quotes. Both walk the input with decodeUtf8(), whose returned
 * length is at least 1, so the loops always end.
 */
#include "base/PrintableText.h"

#include <cstdio>

namespace tidewarden::base {

// Needs left to be at least 1, since p[0] is read at once.
std::pair<char32_t, std::size_t> decodeUtf8(const unsigned char* p, std::size_t left) {
    constexpr char32_t replacement = 0xFFFD;
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0, minimum = 0;
    // The lead byte gives the length, the top bits and the smallest value that length may carry.
    // E2 82 AC starts as 2, grows to 0x82 and ends as 0x20AC.
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07, minimum = 0x10000;
    else return {replacement, 1};
    // Checked before the loop, which would otherwise read past the end of a sequence cut short.
    if (left < length) return {replacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return {replacement, 1};
        value = (value << 6) | (p[i] & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF yields 0x2F, which is below 0x80 and belongs in
    // one byte.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {replacement, 1};
    return {value, length};
}

bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isQuotationMark(char32_t c) {
    switch (c) {
        case 0x0022:
        case 0x0027:
        case 0x0060:
        case 0x00AB:
        case 0x00B4:
        case 0x00BB:
        case 0x2039:
        case 0x203A:
        case 0x2E42:
        case 0xFF02:
        case 0xFF07:
        case 0xFF40:
        case 0xFF62:
        case 0xFF63: return true;
        default: break;
    }
    return (c >= 0x2018 && c <= 0x201F) ||  // ‘ ’ ‚ ‛ “ ” „ ‟
           (c >= 0x2032 && c <= 0x2037) ||  // primes, which pass for quotes
           (c >= 0x275B && c <= 0x2760) ||  // quote ornaments
           (c >= 0x300C && c <= 0x300F) ||  // corner brackets 「」『』
           (c >= 0x301D && c <= 0x301F) ||  // 〝 〞 〟
           (c >= 0xFE41 && c <= 0xFE44) ||  // their vertical forms
           (c >= 0x1F676 && c <= 0x1F678);  // ornament quotes
}

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = decodeUtf8(p + i, text.size() - i);
        char escape[16];
        // The short escapes come before the general \x form, which would also match them. Further
        // down, U+FFFD of length 1 marks a bad byte and is written anew, while one really in the
        // text has length 3 and is copied like other characters.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c)), out += escape;
        else if (isControlCharacter(c) || isBidiControl(c))
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c)), out += escape;
        else if (c == 0xFFFD && (length == 1)) out += "\xef\xbf\xbd";
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Example: 0x02BC splits into 0x0A and 0x3C and is written as CA BC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// The mask ignores the plane and the lowest bit, so it matches the last two code points of each
// plane, such as U+1FFFE and U+1FFFF.
bool isNonCharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

}  // namespace

std::string quotedName(std::string_view name) {
    // Built by appending: GCC 12 at -O3 mistakes `"\"" + std::string&&` for an overlapping copy.
    std::string out(1, '"');
    out += displayName(name);
    out += '"';
    return out;
}

std::string displayName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool pendingSpace = false;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        auto [c, length] = decodeUtf8(p + i, name.size() - i);
        i += length;
        // Skipped without touching pendingSpace, so spaces on both sides of a removed mark still
        // become one.
        if (isBidiControl(c)) continue;
        if (isControlCharacter(c) || c == ' ' || c == 0x2028 || c == 0x2029) {
            // A space is only noted here and written before the next kept character. Leading ones
            // are never noted and trailing ones never written: " a \n b " becomes "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (isQuotationMark(c)) c = 0x02BC;
        else if (isNonCharacter(c)) c = 0xFFFD;
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace tidewarden::base
