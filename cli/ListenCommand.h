#pragma once

#include <string>
#include <vector>

namespace tidewarden::cli {

// `tidewarden listen`: a receiver speaking the phone's side of the protocol. Returns the process
// exit status (0, 1, 3 rejected, 4 certificate mismatch).
int runListen(const std::vector<std::string>& args);

}  // namespace tidewarden::cli
