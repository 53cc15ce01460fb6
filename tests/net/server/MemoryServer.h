#pragma once

// The stream server with its queue on the calling thread and its connections in memory, for
// tests, benchmarks and fuzz targets that drive the server directly: every write lands in the
// peer's outbox and completes only when the caller says so.

#include "net/server/ServerTransport.h"
#include "net/server/StreamServer.h"
#include "net/server/StreamServerImpl.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tidewarden::test {

// What the in-memory connections hold; the transport keeps it alive for the server's last
// callbacks, after the MemoryServer's own members are gone.
struct MemoryWires {
    bool active = false;
    std::set<std::uint64_t> open;
    std::map<std::uint64_t, std::vector<std::uint8_t>> outbox;
    std::map<std::uint64_t, int> pendingWrites;
};

class MemoryTransport final : public server::Transport {
public:
    MemoryTransport(server::StreamServerImpl& owner, std::shared_ptr<MemoryWires> state)
        : server(owner), wires(std::move(state)) {}

    void post(std::function<void()> fn) override { fn(); }
    void runSync(std::function<void()> fn) override { fn(); }
    bool start() override {
        wires->active = true;
        server.onListening(4242, false, ", not advertised");
        return true;
    }
    void stop() override { wires->active = false; }
    bool isActive() const override { return wires->active; }
    void write(std::uint64_t id, const std::uint8_t* data, std::size_t length) override {
        if (!wires->open.count(id)) return;
        auto& out = wires->outbox[id];
        out.insert(out.end(), data, data + length);
        ++wires->pendingWrites[id];
    }
    // What was written before the close stays in the outbox for the phone to read.
    void close(std::uint64_t id) override { wires->open.erase(id); }
    void closeAfterSending(std::uint64_t id) override { wires->open.erase(id); }
    void shutdown() override { server.teardown(); }

private:
    server::StreamServerImpl& server;
    std::shared_ptr<MemoryWires> wires;
};

class MemoryServer final : public server::StreamServerImpl {
public:
    MemoryServer(audio::AudioRing& ringRef, server::ServerConfig cfg,
                 std::shared_ptr<MemoryWires> state = std::make_shared<MemoryWires>())
        : server::StreamServerImpl(
              ringRef, std::move(cfg),
              [state](server::StreamServerImpl& self) { return std::make_shared<MemoryTransport>(self, state); }),
          wires(std::move(state)),
          active(wires->active),
          open(wires->open),
          outbox(wires->outbox),
          pendingWrites(wires->pendingWrites) {}

    // What the transport would do on an incoming connection; 0 when the server refused it.
    std::uint64_t connect() {
        const auto id = peers().acceptPeer();
        if (id) open.insert(id);
        return id;
    }
    void completeWrites(std::uint64_t id) {
        for (; pendingWrites[id] > 0; --pendingWrites[id]) peers().onWriteDone(id);
    }
    void completeWrites() {
        for (auto& [id, count] : pendingWrites)
            for (; count > 0; --count) peers().onWriteDone(id);
    }

    std::shared_ptr<MemoryWires> wires;
    bool& active;
    std::set<std::uint64_t>& open;
    std::map<std::uint64_t, std::vector<std::uint8_t>>& outbox;
    std::map<std::uint64_t, int>& pendingWrites;
};

}  // namespace tidewarden::test
