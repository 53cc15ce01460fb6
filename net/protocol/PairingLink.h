#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tidewarden::protocol {

// Percent-encoding of the link's name: ASCII letters, digits and "-._~" stay; every other byte
// (each byte of a multi-byte UTF-8 character too) becomes "%" and two upper-case hex digits.
std::string percentEncode(const std::string& text);

// "tidewarden://pair?v=1&id=...&fp=...&t=...&h=...&p=...&n=...", the content of the QR code.
std::string pairingLink(const std::array<std::uint8_t, 16>& senderId, const std::array<std::uint8_t, 32>& fingerprint,
                        const std::array<std::uint8_t, 16>& token, const std::string& host, std::uint16_t port,
                        const std::string& name);

}  // namespace tidewarden::protocol
