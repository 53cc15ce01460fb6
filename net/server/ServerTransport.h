#pragma once

// What the stream server needs from its platform: a serial queue, a listener with its mDNS
// advertisement, a tick, and connections that carry bytes. The server owns its transport and
// calls it only from its queue (post and runSync from anywhere); the transport calls the server
// back on the queue (onListening, acceptPeer, onReceived, onWriteDone, tick and the rest) and
// only while the server exists: the server's destructor ends the transport with shutdown().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tidewarden::server {

class PacketPhase;

class Transport {
public:
    virtual ~Transport() = default;

    // Runs fn later on the queue, in posting order, never concurrently with other server work.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the queue and returns after it has finished. Never called from the queue.
    virtual void runSync(std::function<void()> fn) = 0;
    // Listens on the configured port (0 = any), advertises if configured, starts the tick. False
    // only if the listener could not be created at all (after logging and markFailed()).
    virtual bool start() = 0;
    // Stops listening and the tick; connections are left to the server.
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Asks for a tick at once and then once per packet (a phone started listening).
    virtual void wakeTick() {}
    // The packet phase shared with the other servers the transport's ticks wake with (none: each
    // stream keeps the phase it starts on).
    virtual PacketPhase* packetPhase() { return nullptr; }
    // Copies the bytes and sends them in call order; onWriteDone(id) once per call when the write
    // completed (either way). Unknown ids: dropped, no callback.
    virtual void write(std::uint64_t id, const std::uint8_t* data, std::size_t length) = 0;
    // The same write of a buffer the caller gives up: a transport may keep it instead of copying
    // and leave an empty buffer (with capacity, for reuse) in its place.
    virtual void writeBuffer(std::uint64_t id, std::vector<std::uint8_t>& bytes) {
        write(id, bytes.data(), bytes.size());
    }
    // Forgets the connection and cancels it at once; no further callbacks for the id.
    virtual void close(std::uint64_t id) = 0;
    // Forgets the connection at once but lets queued bytes go out first; gone within a second.
    virtual void closeAfterSending(std::uint64_t id) = 0;
    // The server is going: on the queue, its teardown() (every phone gets Stop), then the
    // listener, the tick and the queue end. Returns when that is done (at once when called on the
    // queue itself, whose thread then finishes by itself). No callback reaches the server after.
    virtual void shutdown() = 0;
};

}  // namespace tidewarden::server
