#pragma once

#include "net/server/ServerConfig.h"
#include "net/server/ServerStats.h"
#include "security/PairingStore.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tidewarden::audio {
struct AudioRing;
}

namespace tidewarden::server {

class StreamServerImpl;

// The one object through which the plug-in uses the network. Everything behind it (peers,
// pairing, streaming, the listener) lives in StreamServerImpl and runs on the server's own
// serial queue. Queued operations return at once; blocking ones (start, stop, setLogHandler and
// the destructor) wait for the queue and must never be called from it.
//
// The ring must outlive the server.
class StreamServer {
public:
    StreamServer(audio::AudioRing& ring, ServerConfig config);
    ~StreamServer();  // stop(), then drops impl
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Loads or creates the pairing store, makes the TLS context and starts the listener and the
    // tick. True means the listener was created; readiness shows later in stats().port/state.
    bool start();
    // Sends Stop to every phone, closes every connection, ends the listener and the tick.
    void stop();

    void openPairing();                                               // queued
    void closePairing();                                              // queued
    void answerPairing(std::uint64_t approvalId, bool accept);        // queued
    void forgetDevice(const std::array<std::uint8_t, 16>& deviceId);  // queued

    // Read straight from the pairing store on the caller's thread (the store locks itself).
    std::vector<security::PairedDevice> pairedDevices() const;

    void setHostOffline(bool offline);  // any thread; the tick reads it

    // A copy of the statistics snapshot; never waits for the queue.
    ServerStats stats() const;

    // Installs the handler for the server's log lines (called on the server's queue).
    void setLogHandler(std::function<void(const std::string&)> handler);

private:
    // Tests that drive the queue themselves (stopping the tick while connections stay).
    friend struct StreamServerTestAccess;

    // Every closure holds its own copy, so the implementation outlives any queued work.
    // The server behind the facade: its parts and their transport (StreamServerImpl.h).
    std::shared_ptr<StreamServerImpl> impl;
};

// 50000 + (FNV-1a of the name's bytes mod 15000); 51261 for an empty name. The same source name
// always asks for the same port, so phones find a known computer again.
std::uint16_t stablePortForName(const std::string& name);

// Creates the platform's implementation, owned by a shared pointer from the start.
std::shared_ptr<StreamServerImpl> makeStreamServerImpl(audio::AudioRing& ring, ServerConfig config);

}  // namespace tidewarden::server
