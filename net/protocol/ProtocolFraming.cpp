/*
 * Writes the fixed header that starts every frame, either into room the caller made or appended to
 * a vector, and holds two text helpers, for parse errors and for cutting UTF-8.
 */
#include "net/protocol/ProtocolFraming.h"

#include <algorithm>
#include <iterator>

namespace tidewarden::protocol {

const char* toString(ParseError error) {
    switch (error) {
        case ParseError::None: return "none";
        case ParseError::BadMagic: return "bad magic";
        case ParseError::UnsupportedVersion: return "unsupported version";
        case ParseError::PayloadTooLarge: return "payload too large";
        case ParseError::Malformed: return "malformed";
    }
    return "unknown";
}

void storeHeader(std::uint8_t* p, MessageType type, std::uint32_t epoch, std::uint32_t length) {
    std::copy(std::begin(frameMagic), std::end(frameMagic), p);
    p[4] = frameVersion;
    p[5] = frameRevision;
    p[6] = static_cast<std::uint8_t>(type);
    p[7] = 0;
    store32(p + 8, epoch);
    store32(p + 12, length);
}

void putHeader(std::vector<std::uint8_t>& out, MessageType type, std::uint32_t epoch, std::uint32_t length) {
    storeHeader(grow(out, headerSize), type, epoch, length);
}

std::string truncateUtf8(const std::string& text, std::size_t limit) {
    // Returning here also keeps text[n] below within the string.
    if (text.size() <= limit) return text;
    // "aé" is 61 C3 A9. With limit 2, text[2] is the continuation byte A9, so n drops to 1, where
    // C3 starts a character, and "a" remains.
    std::size_t n = limit;
    // text[n] is the first byte that would be cut off: step back until it starts a character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace tidewarden::protocol
