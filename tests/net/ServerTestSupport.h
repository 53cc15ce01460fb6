#pragma once

// Helpers shared by the stream server tests: temporary folders, a log collector, paired test
// phones in a pairing store, and waiting for a condition (never a timed assertion: the limits are
// generous guards against hanging).

#include "security/PairingStore.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidewarden::test {

using namespace std::chrono_literals;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Collects the server's log lines; its handler may be called from any thread.
class LogCollector {
public:
    std::function<void(const std::string&)> handler();
    // Waits until a line containing `text` has been logged (true) or the guard ran out (false).
    bool waitFor(const std::string& text, std::chrono::milliseconds guard = 10s) const;
    std::size_t count(const std::string& text) const;
    std::vector<std::string> lines() const;
    std::string joined() const;  // for failure messages

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Polls `condition` every few milliseconds until it holds (true) or the guard runs out (false).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard = 10s);

// A phone the computer already trusts: its device id and pairing key are in the store.
struct PairedPhone {
    std::string name;
    std::array<std::uint8_t, 16> deviceId{};
    std::array<std::uint8_t, 32> key{};
};

// Adds a phone with a random device id and key to the store (which must be loaded).
PairedPhone pairPhone(security::PairingStore& store, const std::string& name);

}  // namespace tidewarden::test
