#pragma once

#include <string>

namespace tidewarden::base {

// True when a process of this name (its command name, as `ps -o comm` shows it) runs on this
// computer, whoever's it is.
bool processRuns(const std::string& name);

}  // namespace tidewarden::base
