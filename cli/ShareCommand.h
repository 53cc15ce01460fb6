#pragma once

#include <string>
#include <vector>

namespace tidewarden::cli {

// `tidewarden share`: a headless sender. Returns the process exit status.
int runShare(const std::vector<std::string>& args);

}  // namespace tidewarden::cli
