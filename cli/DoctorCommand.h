#pragma once

#include <string>
#include <vector>

namespace tidewarden::cli {

// `tidewarden doctor [--json] [--port N]`: what stands between a phone and this computer, one
// finding a line (or one JSON object). 0 when nothing fails, 1 when something does, 2 for bad
// arguments.
int runDoctor(const std::vector<std::string>& args);

}  // namespace tidewarden::cli
