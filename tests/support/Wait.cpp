/*
 * Polls a condition on the calling thread until it holds or time runs out.
 */
#include "tests/support/Wait.h"

#include <thread>

namespace tidewarden::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard,
               std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    // Tested before the clock, so even a zero guard gets one check.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace tidewarden::test
