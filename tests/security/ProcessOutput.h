#pragma once

// Runs a shell command of the test (an outside tool such as openssl) and returns its output.

#include <cstdio>
#include <string>

namespace tidewarden::testing {

struct CommandResult {
    int status = -1;     // exit status, -1 when it could not run
    std::string output;  // stdout and stderr together
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    result.status = raw >= 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

}  // namespace tidewarden::testing
