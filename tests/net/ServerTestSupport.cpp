/*
 * Gives the server tests a scratch folder, a record of log lines that several threads can share, a
 * polling wait and a phone that is already paired. Log lines come in through the collector's
 * handler, which appends them under a mutex and wakes the waiters; the readers take the same
 * mutex.
 */
#include "tests/net/ServerTestSupport.h"

#include "security/Crypto.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace tidewarden::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tidewarden-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::function<void(const std::string&)> LogCollector::handler() {
    // Captures the shared state rather than this, so the handler stays usable after the collector
    // is gone.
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
    // The predicate runs before the first wait and scans every line, so text logged before the
    // call counts too.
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
    // lines() locks and returns a copy; holding the mutex here as well would lock it twice.
    for (const auto& line : lines()) all += "  " + line + "\n";
    return all;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        // Tested after the condition, so even a zero guard checks the condition once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

PairedPhone pairPhone(security::PairingStore& store, const std::string& name) {
    PairedPhone phone;
    phone.name = name;
    security::randomBytes(phone.deviceId.data(), phone.deviceId.size());
    security::randomBytes(phone.key.data(), phone.key.size());
    security::PairedDevice device;
    device.id = phone.deviceId;
    device.name = name;
    // The store and the returned phone share id and key, which lets the phone compute a MAC for
    // this entry.
    device.key = phone.key;
    device.pairedAt = static_cast<std::int64_t>(std::time(nullptr));
    std::string error;
    if (!store.add(device, &error)) throw std::runtime_error("pairing a test phone failed: " + error);
    return phone;
}

}  // namespace tidewarden::test
