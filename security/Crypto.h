#pragma once

#include "security/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tidewarden::security {

// The one lock around every use of the crypto library in the process: plug-in instances, server
// queues and the user interface all go through it, one at a time. Recursive, because the library
// calls back into randomBytes (through randomCallback) while the caller already holds it. Always
// the innermost lock.
std::recursive_mutex& cryptoMutex();

// Fills `out` with `count` bytes from the process-wide CTR_DRBG. Never fails for the caller: a
// generator that cannot be seeded or refuses a draw ends the process, so no key, nonce or token is
// ever made from unfilled memory.
void randomBytes(std::uint8_t* out, std::size_t count);

// Random source in the form the crypto library expects (key generation, signing, TLS). The
// context is ignored; always returns 0.
int randomCallback(void* context, unsigned char* out, std::size_t count);

Digest sha256(const std::uint8_t* data, std::size_t count);
Digest hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data, std::size_t dataLength);

// True when both ranges hold the same bytes; the time taken does not depend on where they differ.
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

// The four-digit verification code that the computer and the phone both derive from the
// computer's certificate fingerprint while pairing by code.
std::string sasCode(const Fingerprint& fingerprint);

// The MAC a paired phone returns in AuthResponse: HMAC-SHA-256 under its pairing key over a fixed
// label, this computer's sender id, the challenge nonce and the phone's device id.
Digest authMac(const PairingKey& key, const SenderId& senderId, const Nonce& nonce, const DeviceId& deviceId);

}  // namespace tidewarden::security
