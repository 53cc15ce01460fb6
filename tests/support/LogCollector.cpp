#include "tests/support/LogCollector.h"

namespace tidewarden::test {

std::function<void(const std::string&)> LogCollector::handler() {
    return [state = state](const std::string& line) {
        {
            std::lock_guard lock(state->mutex);
            state->lines.push_back(line);
        }
        state->changed.notify_all();
    };
}

bool LogCollector::waitFor(const std::string& text, std::chrono::milliseconds guard) const {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, guard, [&] {
        for (const auto& line : state->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    });
}

std::size_t LogCollector::count(const std::string& text) const {
    std::lock_guard lock(state->mutex);
    std::size_t n = 0;
    for (const auto& line : state->lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> LogCollector::lines() const {
    std::lock_guard lock(state->mutex);
    return state->lines;
}

std::string LogCollector::joined() const {
    std::string all;
    for (const auto& line : lines()) all += "  " + line + "\n";
    return all;
}

}  // namespace tidewarden::test
