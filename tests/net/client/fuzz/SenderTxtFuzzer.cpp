// Arbitrary TXT entries of a "_tidewarden._tcp" advertisement, as any host on the network may
// publish them: the input is split into entries at each newline. The reader must survive every
// input and give a reason for every record it does not take.

#include "net/client/MdnsBrowser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> entries(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') entries.emplace_back();
        else entries.back() += static_cast<char>(data[i]);
    }
    std::string reason;
    const auto id = tidewarden::client::readSenderTxt(entries, &reason);
    // A skipped record always says why.
    if (!id && reason.empty()) std::abort();
    return 0;
}
