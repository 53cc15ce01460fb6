#pragma once

#include "security/Bytes.h"
#include "security/Identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewarden::security {

// One paired phone.
struct PairedDevice {
    DeviceId id{};
    std::string name;           // display name the phone gave when pairing (UTF-8, at most 64 bytes)
    PairingKey key{};           // secret the computer made for this phone and sent in PairAccept
    std::int64_t pairedAt = 0;  // seconds since 1970-01-01 UTC
};

// What a pairing store file holds. The identity's fingerprint is not part of the file; the store
// computes it from the certificate.
struct PairingFileContent {
    Identity identity;
    std::vector<PairedDevice> devices;
};

// Reads the text of a pairing store file. Survives arbitrary bytes.
// - Wrong first line (not "tidewarden-pairing 1"): empty, `error` = "unrecognised pairing store
//   format".
// - No usable key or certificate line: empty, `error` untouched (the caller treats it like a
//   missing file).
// - Otherwise the identity and the devices. Each line is one record, so a damaged record costs
//   that record only: a "device" line needs a 32-digit id and a 64-digit key (either case) or it is
//   dropped; a missing or unreadable time reads as 0; a missing or undecodable name reads as empty
//   (an empty name is written as "-"). Lines with other keywords are skipped.
std::optional<PairingFileContent> parsePairingFile(std::string_view text, std::string* error = nullptr);

// The file text for an identity and a device list, one record per line, hex in lower case.
std::string formatPairingFile(const Identity& identity, const std::vector<PairedDevice>& devices);

}  // namespace tidewarden::security
