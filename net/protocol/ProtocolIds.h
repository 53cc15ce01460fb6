#pragma once

#include <array>
#include <cstdint>

namespace tidewarden::protocol {

// Fixed-size byte arrays that travel in pairing and authentication messages and that the pairing
// store, the crypto helpers and the TLS layer share. Plain aliases, so that a security::
// function returning std::array<std::uint8_t, 32> hands its result straight to a record here.
using SenderId = std::array<std::uint8_t, 16>;     // random id of this computer
using DeviceId = std::array<std::uint8_t, 16>;     // id a phone chose for itself
using PairingKey = std::array<std::uint8_t, 32>;   // per-phone key created when it pairs
using Nonce = std::array<std::uint8_t, 32>;        // fresh per connection, in AuthChallenge
using Fingerprint = std::array<std::uint8_t, 32>;  // SHA-256 of a certificate's DER bytes
using Mac = std::array<std::uint8_t, 32>;          // HMAC-SHA-256 output, in AuthResponse

}  // namespace tidewarden::protocol
