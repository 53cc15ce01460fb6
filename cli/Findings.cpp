/*
 * Renders findings as text lines or as one JSON object, and tells whether one of them failed. Both
 * forms take the level's word from levelName, so they cannot disagree on it.
 */
#include "cli/Findings.h"

#include "base/PrintableText.h"
#include "cli/StatsJson.h"

#include <algorithm>

namespace tidewarden::cli {

const char* levelName(Finding::Level level) {
    switch (level) {
        case Finding::Level::ok: return "ok";
        case Finding::Level::warn: return "warn";
        case Finding::Level::fail: return "fail";
    }
    // Reached only by a value outside the enum, as each level returns above.
    return "?";
}

std::string findingLine(const Finding& f) {
    std::string line = std::string(levelName(f.level)) + " " + f.area + ": " + f.what;
    if (!f.todo.empty()) line += ". " + f.todo;
    return base::printableText(line);
}

std::string findingsJson(const std::vector<Finding>& findings) {
    std::string out = "{\"findings\": [";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const auto& f = findings[i];
        if (i > 0) out += ", ";
        out += "{\"area\": " + jsonString(f.area) + ", \"level\": " + jsonString(levelName(f.level)) +
               ", \"what\": " + jsonString(f.what) + ", \"do\": " + jsonString(f.todo) + "}";
    }
    return out + "]}";
}

bool anyFailed(const std::vector<Finding>& findings) {
    // An empty list counts as not failed.
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.level == Finding::Level::fail; });
}

}  // namespace tidewarden::cli
