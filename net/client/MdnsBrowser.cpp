/*
 * Checks the TXT entries of an advertisement and extracts the sender id. One pass picks out the
 * first "v" and "id", then the version is checked before the id, so a record with both wrong is
 * reported for its version. `reason` must not be null and is written only on failure.
 */
#include "net/client/MdnsBrowser.h"

#include "security/Encoding.h"

namespace tidewarden::client {

std::optional<security::SenderId> readSenderTxt(const std::vector<std::string>& entries, std::string* reason) {
    const std::string* version = nullptr;
    const std::string* id = nullptr;
    // Keeps the chosen values alive after the loop, since `version` and `id` point into it.
    std::string values[2];
    // DNS-SD: the first occurrence of a key counts; keys compare without regard to case.
    for (const auto& entry : entries) {
        const auto equals = entry.find('=');
        // Without "=", the whole entry is the key and its value is empty, so a bare "v" counts as
        // present and fails the version check.
        const std::string key = entry.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        const auto is = [&](const char* name) {
            if (key.size() != std::char_traits<char>::length(name)) return false;
            for (std::size_t i = 0; i < key.size(); ++i)
                if ((key[i] | 0x20) != name[i]) return false;
            return true;
        };
        if (!version && is("v")) version = &(values[0] = value);
        else if (!id && is("id")) id = &(values[1] = value);
    }
    if (!version) {
        *reason = "its record has no protocol version";
        return std::nullopt;
    }
    if (*version != "1") {
        *reason = "it speaks protocol version " + (version->size() > 8 ? version->substr(0, 8) + "..." : *version) +
                  ", not 1";
        return std::nullopt;
    }
    if (!id) {
        *reason = "its record has no sender id";
        return std::nullopt;
    }
    security::SenderId senderId{};
    if (!security::fromHex(*id, senderId.data(), senderId.size())) {
        *reason = "its sender id is not 32 hexadecimal digits";
        return std::nullopt;
    }
    return senderId;
}

}  // namespace tidewarden::client
