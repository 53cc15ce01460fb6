#pragma once

// Helpers shared by the stream server tests: paired test phones in a pairing store, with the
// temporary folders, the log collector and the waiting every test may use.

#include "security/PairingStore.h"
#include "tests/support/LogCollector.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <array>
#include <cstdint>
#include <string>

namespace tidewarden::test {

using namespace std::chrono_literals;

// A phone the computer already trusts: its device id and pairing key are in the store.
struct PairedPhone {
    std::string name;
    std::array<std::uint8_t, 16> deviceId{};
    std::array<std::uint8_t, 32> key{};
};

// Adds a phone with a random device id and key to the store (which must be loaded).
PairedPhone pairPhone(security::PairingStore& store, const std::string& name);

}  // namespace tidewarden::test
