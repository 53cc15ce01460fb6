#pragma once

// The server behind the StreamServer facade, as the composition of its parts: the peers
// (Peers.h), the pairing flow (PairingFlow.h), the streaming engine (StreamingEngine.h) and the
// statistics they publish to (StatsBoard.h). It owns them and the platform transport
// (ServerTransport.h; StreamServer_linux.cpp on Linux), which carries the network and the serial
// queue and calls the parts back on it.
//
// Threads: everything runs on the server's serial queue, except stats() (a mutex-guarded copy)
// and setHostOffline() (an atomic), which any thread may call.

#include "net/server/PairingFlow.h"
#include "net/server/Peers.h"
#include "net/server/ServerConfig.h"
#include "net/server/ServerLog.h"
#include "net/server/ServerStats.h"
#include "net/server/ServerTime.h"
#include "net/server/ServerTransport.h"
#include "net/server/StatsBoard.h"
#include "net/server/StreamingEngine.h"
#include "security/PairingStore.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tidewarden::audio {
struct AudioRing;
}
namespace tidewarden::security {
class TlsContext;
}

namespace tidewarden::server {

class StreamServerImpl {
public:
    // How long the transport may sleep after a tick while no phone listens, at most: the ring is
    // still drained and a change of rate or layout still reaches the statistics in time.
    static constexpr std::chrono::milliseconds kIdleTickLimit{250};

    // The transport comes from `makeTransport`, made once the server exists (it calls the server
    // back); the server owns it from then on.
    StreamServerImpl(audio::AudioRing& ring, ServerConfig config,
                     const std::function<std::shared_ptr<Transport>(StreamServerImpl&)>& makeTransport);
    // Ends the transport (which runs teardown() on the queue first) while every part is still
    // here for its last callbacks.
    ~StreamServerImpl();
    StreamServerImpl(const StreamServerImpl&) = delete;
    StreamServerImpl& operator=(const StreamServerImpl&) = delete;

    // The network and the serial queue (see ServerTransport.h).
    Transport& net() const { return *transport; }
    const ServerConfig& config() const { return config_; }

    // The parts, for the transport's callbacks (and tests that drive them).
    Peers& peers() { return peers_; }
    PairingFlow& pairing() { return pairing_; }
    StreamingEngine& engine() { return engine_; }

    // --- start, stop and statistics -------------------------------------------
    // Loads or creates the pairing store, makes the TLS context and starts the transport.
    bool startOnQueue();
    // Every phone gets Stop, every connection closes, the transport stops.
    void teardown();
    // The transport listens on `port`: the port and the invitation that names it, published.
    void onListening(std::uint16_t port, bool advertised, const std::string& detail);
    ServerStats stats() const;  // any thread
    void markFailed();
    void log(const std::string& line) const { log_.write(line); }
    void swapLogHandler(ServerLog::Handler& handler) { log_.swapHandler(handler); }

    // --- what the facade queues ----------------------------------------------------------------
    void openPairingOnQueue();
    void closePairingOnQueue() { pairing_.close(); }
    void answerPairingOnQueue(std::uint64_t approvalId, bool accept) { pairing_.answer(approvalId, accept); }
    void forgetOnQueue(const protocol::DeviceId& deviceId);
    std::vector<security::PairedDevice> pairedDevices() const { return store_->devices(); }  // any thread
    void setHostOffline(bool offline) { engine_.setHostOffline(offline); }                   // any thread

    // --- the tick ----------------------------------------------------------------------------------
    // Called by the transport: once per packet while a phone listens (untilNextPacket), else when
    // untilNextTick says.
    void tick();
    bool anyListening() const { return engine_.anyListening(); }
    // How long the transport may sleep after a tick while no phone listens: until the next ping,
    // timeout or pairing expiry, at most kIdleTickLimit. New connections and queued operations
    // wake the queue by themselves.
    std::chrono::nanoseconds untilNextTick(TimePoint now) const;
    // How long the transport may sleep after a tick while phones listen (the streaming engine's
    // write clock; see StreamingEngine.h). The transport wakes earlier when untilNextTick says.
    std::chrono::nanoseconds untilNextPacket(Clock::time_point realNow) { return engine_.untilNextPacket(realNow); }

    TimePoint now() const { return nowOf(config_); }
    // The computer's 16-byte id from the pairing store's identity.
    const std::array<std::uint8_t, 16>& senderId() const;

private:
    ServerConfig config_;
    std::unique_ptr<security::PairingStore> store_;
    std::shared_ptr<security::TlsContext> tlsContext_;  // made by a successful start
    ServerLog log_;
    StatsBoard board_;
    // Peers first: the pairing flow and the engine hold it as their PeerLink.
    Peers peers_;
    PairingFlow pairing_;
    StreamingEngine engine_;
    std::uint64_t ticks_ = 0;
    std::shared_ptr<Transport> transport;  // last: made after the rest, ended before it
};

}  // namespace tidewarden::server
