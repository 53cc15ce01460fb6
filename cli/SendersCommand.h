#pragma once

#include <string>
#include <vector>

namespace tidewarden::cli {

// `tidewarden senders`: lists the Tidewarden computers that mDNS shows. Returns the exit status.
int runSenders(const std::vector<std::string>& args);

}  // namespace tidewarden::cli
