#pragma once

// This process's threads as the system shows them (/proc/self/task/*).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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

// This process's threads by id: each one's name and CPU time so far (user and system, in the
// clock ticks /proc counts in).
struct ThreadCpu {
    std::string name;
    double cpuSeconds = 0.0;
};
inline std::map<long, ThreadCpu> threadCpuTimes() {
    std::map<long, ThreadCpu> threads;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ThreadCpu thread;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, thread.name);
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        // The fields after the name, which ends with the last ')': the state is the 3rd field,
        // utime the 14th and stime the 15th.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        thread.cpuSeconds = static_cast<double>(utime + stime) / tick;
        threads.emplace(std::stol(task.path().filename().string()), std::move(thread));
    }
    return threads;
}

}  // namespace tidewarden::test
