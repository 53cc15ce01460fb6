// The receiver's credential file and pairing links come from disk and from QR codes: both
// readers must survive any bytes, and what the file reader accepts must format and read back the same.
#include "receiver/PairingLinkReader.h"
#include "receiver/ReceiverStore.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto parsed = tidewarden::receiver::parseReceiverFile(text, &error)) {
        const std::string formatted = tidewarden::receiver::formatReceiverFile(*parsed);
        const auto again = tidewarden::receiver::parseReceiverFile(formatted, &error);
        if (!again || tidewarden::receiver::formatReceiverFile(*again) != formatted) std::abort();
    }
    (void)tidewarden::receiver::readPairingLink(text, &error);
    return 0;
}
