#include "base/ConfigFolder.h"

#include <cstdlib>

namespace tidewarden::base {

std::string configFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::string(config) + "/Tidewarden";
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like an unset one rather than as the root directory.
    return std::string(home && *home ? home : ".") + "/.config/Tidewarden";
}

}  // namespace tidewarden::base
