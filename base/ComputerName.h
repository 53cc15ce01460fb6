#pragma once

#include <cstddef>
#include <string>

namespace tidewarden::base {

// The computer's user-visible names, read on whatever thread asks (no shared state).

// PRETTY_HOSTNAME from /etc/machine-info when set and not empty, else empty.
std::string prettyComputerName();

// prettyComputerName(), else the host name, else "Computer".
std::string computerName();

// text cut to at most maxChars Unicode characters (never inside a UTF-8 sequence).
std::string truncateCharacters(const std::string& text, std::size_t maxChars);

}  // namespace tidewarden::base
