#pragma once

#include <string>
#include <vector>

namespace tidewarden::cli {

// Prints one stdout line and flushes it at once: other programs read these lines as events.
void say(const std::string& line);

// Prints `usage` on stdout when the arguments ask for --help; true when they did.
bool printedHelp(const std::vector<std::string>& args, const char* usage);

}  // namespace tidewarden::cli
