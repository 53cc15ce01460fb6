#pragma once

#include "audio/StreamRate.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tidewarden::server {

// Settings of one stream server, filled in code when sharing starts and moved into the server.
// The first twelve fields are what the processor sets; the ones after them exist so that tests
// (and a command-line host) can shorten the protocol's waits or drive time themselves.
struct ServerConfig {
    std::string name = "Tidewarden";                // shown to phones, mDNS instance name, port seed
    std::uint16_t port = 0;                         // TCP port to listen on; 0 lets the system choose
    bool advertise = true;                          // advertise the listener by mDNS
    std::uint32_t streamRate = audio::kStreamRate;  // sample rate of the stream in Hz
    std::uint16_t framesPerPacket = 480;            // frames in one audio packet
    double maxQueuedMs = 200.0;                     // backlog above which a listener skips a packet
    double staleAfterMs = 500.0;                    // oldest unacknowledged write older than this closes a phone
    double receiverTimeoutMs = 3000.0;              // a ready phone silent for longer than this is closed
    std::string storePath;                          // pairing store file; empty = PairingStore::defaultPath()
    std::size_t maxListeners = 8;                   // authenticated phones at once (all peers: this + 4)
    double pairingWindowSeconds = 300.0;            // how long pairing stays open after openPairing

    double handshakeTimeoutMs = 10000.0;  // TLS, Hello and authentication must finish within this
    double approvalTimeoutMs = 120000.0;  // how long a phone may wait for the user's approval
    double pingIntervalMs = 1000.0;       // a ready phone is pinged this often

    // Source of steady-clock time for every timeout, ping and expiry decision of the server;
    // empty means std::chrono::steady_clock::now. The transport's own timers stay on real time.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

}  // namespace tidewarden::server
