#pragma once

// Collects log lines (the server's, the capture's, the processor's); its handler may be called
// from any thread, and a test waits for a line or counts them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidewarden::test {

using namespace std::chrono_literals;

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

}  // namespace tidewarden::test
