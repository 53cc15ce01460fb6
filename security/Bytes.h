#pragma once

#include <array>
#include <cstdint>

namespace tidewarden::security {

// Fixed-size byte values shared by the security code, the wire protocol and the server. They are
// plain std::array types, so the same value can travel between layers without conversion.
using Digest = std::array<std::uint8_t, 32>;       // SHA-256 result or HMAC-SHA-256 MAC
using Fingerprint = std::array<std::uint8_t, 32>;  // SHA-256 of a certificate's DER bytes
using SenderId = std::array<std::uint8_t, 16>;     // random id of this computer
using DeviceId = std::array<std::uint8_t, 16>;     // id a phone chose for itself
using PairingKey = std::array<std::uint8_t, 32>;   // per-phone secret made when the phone pairs
using Nonce = std::array<std::uint8_t, 32>;        // per-connection authentication challenge

}  // namespace tidewarden::security
