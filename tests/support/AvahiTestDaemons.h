#pragma once

// The loopback-only D-Bus and Avahi daemons (scripts/avahi-test-daemon) for tests that advertise
// or browse through mDNS. Nothing is announced on a real network interface.

#include "tests/support/ServerTestSupport.h"

#include <string>
#include <utility>

namespace tidewarden::test {

// Runs a shell command; its exit status and everything it printed.
std::pair<int, std::string> runShell(const std::string& command);

// Starts the daemons for the object's lifetime and points this process's D-Bus clients (and the
// child processes it starts) at them. The D-Bus library reads the system bus address once per
// process, so a test program starts them once: shared() is the one pair for all its tests.
class AvahiDaemons {
public:
    static AvahiDaemons& shared();
    AvahiDaemons();
    ~AvahiDaemons();
    AvahiDaemons(const AvahiDaemons&) = delete;
    AvahiDaemons& operator=(const AvahiDaemons&) = delete;

    TempDir dir;
    std::string script, address, problem;
    bool started = false;
};

}  // namespace tidewarden::test
