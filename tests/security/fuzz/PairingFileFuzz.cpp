// The pairing store reader on arbitrary file content: no crash, and whatever it accepts writes
// back to a file that reads the same.
#include "security/PairingFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tidewarden::security;

namespace {

bool sameContent(const PairingFileContent& a, const PairingFileContent& b) {
    if (a.identity.senderId != b.identity.senderId || a.identity.keyPem != b.identity.keyPem ||
        a.identity.certPem != b.identity.certPem || a.devices.size() != b.devices.size())
        return false;
    for (std::size_t i = 0; i < a.devices.size(); ++i) {
        const PairedDevice &x = a.devices[i], &y = b.devices[i];
        if (x.id != y.id || x.name != y.name || x.key != y.key || x.pairedAt != y.pairedAt) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto content = parsePairingFile(text, &error);
    if (!content) {
        // The only text the reader gives; a missing key or certificate gives none.
        if (!error.empty() && error != "unrecognised pairing store format") std::abort();
        return 0;
    }
    if (!error.empty()) std::abort();
    const std::string written = formatPairingFile(content->identity, content->devices);
    auto again = parsePairingFile(written);
    if (!again || !sameContent(*content, *again)) std::abort();
    // What the store does next with a file it has not loaded before.
    std::string fingerprintError;
    (void)content->identity.computeFingerprint(&fingerprintError);
    return 0;
}
