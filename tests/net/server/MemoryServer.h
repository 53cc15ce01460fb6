#pragma once

// The stream server with its queue on the calling thread and its connections in memory, for
// tests, benchmarks and fuzz targets that drive the server directly: every write lands in the
// peer's outbox and completes only when the caller says so.

#include "net/server/StreamServerImpl.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace tidewarden::test {

class MemoryServer final : public StreamServer::Impl {
public:
    using StreamServer::Impl::Impl;
    ~MemoryServer() override { teardown(); }

    void post(std::function<void()> fn) override { fn(); }
    void runSync(std::function<void()> fn) override { fn(); }
    bool startTransport() override {
        active = true;
        onListening(4242, false, ", not advertised");
        return true;
    }
    void stopTransport() override { active = false; }
    bool transportActive() const override { return active; }
    void transportWrite(std::uint64_t id, const std::uint8_t* data, std::size_t length) override {
        if (!open.count(id)) return;
        auto& out = outbox[id];
        out.insert(out.end(), data, data + length);
        ++pendingWrites[id];
    }
    // What was written before the close stays in the outbox for the phone to read.
    void transportClose(std::uint64_t id) override { open.erase(id); }
    void transportCloseAfterSending(std::uint64_t id) override { open.erase(id); }

    // What the transport would do on an incoming connection; 0 when the server refused it.
    std::uint64_t connect() {
        const auto id = acceptPeer();
        if (id) open.insert(id);
        return id;
    }
    void completeWrites(std::uint64_t id) {
        for (; pendingWrites[id] > 0; --pendingWrites[id]) onWriteDone(id);
    }
    void completeWrites() {
        for (auto& [id, count] : pendingWrites)
            for (; count > 0; --count) onWriteDone(id);
    }

    bool active = false;
    std::set<std::uint64_t> open;
    std::map<std::uint64_t, std::vector<std::uint8_t>> outbox;
    std::map<std::uint64_t, int> pendingWrites;
};

}  // namespace tidewarden::test
