// The receiver's credential file and pairing links come from disk and from QR codes: both
// readers must survive any bytes, and what the file reader accepts must format and read back the same.
#include "cli/PairingLinkReader.h"
#include "cli/ReceiverStore.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto parsed = tidewarden::cli::parseReceiverFile(text, &error)) {
        const std::string formatted = tidewarden::cli::formatReceiverFile(*parsed);
        const auto again = tidewarden::cli::parseReceiverFile(formatted, &error);
        if (!again || tidewarden::cli::formatReceiverFile(*again) != formatted) std::abort();
    }
    (void)tidewarden::cli::readPairingLink(text, &error);
    return 0;
}
