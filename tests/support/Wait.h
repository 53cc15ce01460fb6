#pragma once

// Waiting for something another thread or process does. Never a timed assertion: the limit is a
// generous guard against a test that would otherwise hang.

#include <chrono>
#include <functional>

namespace tidewarden::test {

using namespace std::chrono_literals;

// Polls `condition` every `poll` until it holds (true) or the guard runs out (false).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard = 10s,
               std::chrono::milliseconds poll = 2ms);

}  // namespace tidewarden::test
