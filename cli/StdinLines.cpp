#include "cli/StdinLines.h"

#include "base/ThreadName.h"

#include <iostream>
#include <thread>
#include <utility>

namespace tidewarden::cli {

StdinLines::StdinLines() {
    // A blocking read cannot be interrupted portably, so the thread is detached and keeps the
    // shared state alive until it ends with the input or the process.
    std::thread([state = state_] {
        base::nameThisThread("tw-stdin");
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back(line);
        }
    }).detach();
}

StdinLines::~StdinLines() = default;

std::vector<std::string> StdinLines::take() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::exchange(state_->lines, {});
}

}  // namespace tidewarden::cli
