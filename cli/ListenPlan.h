#pragma once

#include "receiver/PairingLinkReader.h"
#include "receiver/Playback.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tidewarden::cli {

// How the receiver reaches its computer: by a pairing link, by a six-digit code, or as stored.
enum class ListenMode { link, code, stored };

// What `tidewarden listen` was asked to do, from its arguments.
struct ListenPlan {
    ListenMode mode = ListenMode::stored;
    std::optional<receiver::PairingLinkData> link;
    std::string host;
    std::uint16_t port = 0;
    std::string code;
    std::string sender;  // advertised name to look for through mDNS
    std::string name;
    std::string storePath;
    std::string outPath;
    bool play = false;
    double latencySeconds = receiver::Playback::kDefaultLatencySeconds;
    bool verbose = false;  // a "sync:" line once a second while playing
    std::uint64_t frameLimit = 0;
    std::uint32_t capabilities = 0;
    std::uint32_t startOptions = 0;
};

}  // namespace tidewarden::cli
