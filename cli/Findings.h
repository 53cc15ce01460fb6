#pragma once

#include <string>
#include <vector>

namespace tidewarden::cli {

// One thing `tidewarden doctor` found about what stands between a phone and this computer.
struct Finding {
    enum class Level { ok, warn, fail };
    std::string area;  // mdns, address, firewall, sound, store
    Level level = Level::ok;
    std::string what;  // what was found, without a closing full stop
    std::string todo;  // what to do about it; empty when nothing is to be done
};

const char* levelName(Finding::Level level);

// "LEVEL AREA: WHAT. DO" (or "LEVEL AREA: WHAT" without a DO), text from elsewhere made printable.
std::string findingLine(const Finding& finding);

// {"findings": [{"area": ..., "level": ..., "what": ..., "do": ...}, ...]} on one line.
std::string findingsJson(const std::vector<Finding>& findings);

bool anyFailed(const std::vector<Finding>& findings);

}  // namespace tidewarden::cli
