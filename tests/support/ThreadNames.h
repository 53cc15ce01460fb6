#pragma once

// This process's threads as the system shows them (/proc/self/task/*).

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace tidewarden::test {

inline std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// How often the named thread of this process has gone to sleep and been woken (its voluntary
// context switches); nullopt when no thread has that name.
inline std::optional<long> wakeUps(const std::string& threadName) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != threadName) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return std::nullopt;
}

}  // namespace tidewarden::test
