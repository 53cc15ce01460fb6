#pragma once

#include "security/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tidewarden::receiver {

// The content of a QR code: "tidewarden://pair?v=1&id=HEX&fp=B64&t=B64&h=HOST&p=PORT&n=NAME".
struct PairingLinkData {
    security::SenderId senderId{};
    security::Fingerprint fingerprint{};
    std::array<std::uint8_t, 16> token{};
    std::string host;  // may be empty
    std::uint16_t port = 0;
    std::string name;  // percent-decoded
};

// Reads a pairing link. Keys may come in any order; unknown keys are ignored; v, id, fp, t and p
// are required. Anything malformed gives nullopt and one sentence in *error.
std::optional<PairingLinkData> readPairingLink(const std::string& uri, std::string* error);

}  // namespace tidewarden::receiver
