/*
 * Builds the pairing link as text, writing binary ids and keys as hex or base64url and
 * percent-encoding the free-form name so that it cannot break up the query.
 */
#include "net/protocol/PairingLink.h"

#include "security/Encoding.h"

namespace tidewarden::protocol {

std::string percentEncode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, in which every byte becomes three characters.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and b
        // >> 4 would index outside hex.
        const auto b = static_cast<unsigned char>(ch);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '_' || b == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // 0xC3 gives hex[12] and hex[3], so "%C3".
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string pairingLink(const std::array<std::uint8_t, 16>& senderId, const std::array<std::uint8_t, 32>& fingerprint,
                        const std::array<std::uint8_t, 16>& token, const std::string& host, std::uint16_t port,
                        const std::string& name) {
    return "tidewarden://pair?v=1&id=" + security::toHex(senderId.data(), senderId.size()) +
           "&fp=" + security::base64UrlEncode(fingerprint.data(), fingerprint.size()) +
           "&t=" + security::base64UrlEncode(token.data(), token.size()) + "&h=" + host + "&p=" + std::to_string(port) +
           "&n=" + percentEncode(name);
}

}  // namespace tidewarden::protocol
