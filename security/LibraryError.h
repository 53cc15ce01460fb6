#pragma once

#include <string>

namespace tidewarden::security {

// Error text for a failed crypto-library step: the step's name, " failed" and the negated library
// code as " (-0x%04X)", e.g. "key generation failed (-0x4F80)". Shared by the identity, pairing
// store and TLS code so that every such text has the same form.
std::string libraryError(const std::string& step, int code);

// Writes `text` to `*error` when the caller asked for an error text.
inline void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace tidewarden::security
