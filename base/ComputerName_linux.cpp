/*
 * Finds a name for this computer, from machine-info, then gethostname(), then a fixed word, and
 * cuts text by characters.
 */
#include "base/ComputerName.h"

#include <unistd.h>

#include <climits>
#include <fstream>

namespace tidewarden::base {
namespace {

// Value of KEY=VALUE in a systemd-style environment file, with one level of quotes removed.
std::string readValue(const char* path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 tests only the line's start. The "=" keeps a longer key with the
        // same beginning from matching; the first match wins.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

std::string prettyComputerName() { return readValue("/etc/machine-info", "PRETTY_HOSTNAME"); }

std::string computerName() {
    std::string pretty = prettyComputerName();
    if (!pretty.empty()) return pretty;
    // Zero-filled, with the last byte withheld from gethostname(), so the name is terminated even
    // if cut.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Computer";
}

std::string truncateCharacters(const std::string& text, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {  // a character starts here
            // Stops at the first byte of the character that is too many: "aéb" cut to 2 keeps the
            // 3 bytes of "aé".
            if (chars == maxChars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

}  // namespace tidewarden::base
