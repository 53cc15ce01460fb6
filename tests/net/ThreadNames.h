#pragma once

// The names of this process's threads as the system shows them (/proc/self/task/*/comm).

#include <filesystem>
#include <fstream>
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

}  // namespace tidewarden::test
