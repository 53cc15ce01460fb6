#include "tests/support/AvahiTestDaemons.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace tidewarden::test {

std::pair<int, std::string> runShell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

AvahiDaemons::AvahiDaemons() {
    const char* source = std::getenv("TIDEWARDEN_SOURCE_DIR");
    script = std::string(source ? source : ".") + "/scripts/avahi-test-daemon";
    // With our pid, the script stops the daemons by itself should this process die first.
    auto [status, output] = runShell("'" + script + "' start '" + dir.path() + "' " + std::to_string(::getpid()));
    if (status != 0) {
        problem = output.empty() ? "exit status " + std::to_string(status) : output;
        return;
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    address = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    started = true;
}

AvahiDaemons& AvahiDaemons::shared() {
    static AvahiDaemons daemons;
    return daemons;
}

AvahiDaemons::~AvahiDaemons() {
    if (started) runShell("'" + script + "' stop '" + dir.path() + "'");
}

}  // namespace tidewarden::test
