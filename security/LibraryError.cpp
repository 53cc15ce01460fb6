#include "security/LibraryError.h"

#include <cstdio>

namespace tidewarden::security {

std::string libraryError(const std::string& step, int code) {
    char number[24];
    // Library codes are negative; printed negated with at least four hex digits.
    std::snprintf(number, sizeof number, " (-0x%04X)", static_cast<unsigned>(-static_cast<long long>(code)));
    return step + " failed" + number;
}

}  // namespace tidewarden::security
