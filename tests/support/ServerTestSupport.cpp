/*
 * Makes up a phone and registers it: the same random id and key go into the store's record and the
 * returned phone, so a test can act as a paired device.
 */
#include "tests/support/ServerTestSupport.h"

#include "security/Crypto.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace tidewarden::test {

PairedPhone pairPhone(security::PairingStore& store, const std::string& name) {
    PairedPhone phone;
    phone.name = name;
    security::randomBytes(phone.deviceId.data(), phone.deviceId.size());
    security::randomBytes(phone.key.data(), phone.key.size());
    security::PairedDevice device;
    device.id = phone.deviceId;
    device.name = name;
    device.key = phone.key;
    device.pairedAt = static_cast<std::int64_t>(std::time(nullptr));
    std::string error;
    // Thrown, so no test carries on with a phone the store lacks.
    if (!store.add(device, &error)) throw std::runtime_error("pairing a test phone failed: " + error);
    return phone;
}

}  // namespace tidewarden::test
