#pragma once

// The server fixture with a clock the test moves forward: the server's steady clock runs ahead of
// the real one by what the test adds, so silence, pairing windows and the like are reached
// without waiting for them.

#include "tests/support/ServerFixture.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace tidewarden::test {

class ClockedServerFixture : public ServerFixture {
protected:
    server::ServerConfig config() const {
        auto c = ServerFixture::config();
        c.clock = [offset = offset] {
            return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset->load());
        };
        return c;
    }
    void advanceClock(std::chrono::milliseconds by) { offset->fetch_add(std::chrono::nanoseconds(by).count()); }

    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace tidewarden::test
