#pragma once

#include <string>

namespace tidewarden::cli {

// The computer's user-visible name: PRETTY_HOSTNAME from /etc/machine-info when set and not
// empty, else the host name.
std::string computerName();

// text cut to at most maxChars Unicode characters (never inside a UTF-8 sequence).
std::string truncateCharacters(const std::string& text, std::size_t maxChars);

}  // namespace tidewarden::cli
