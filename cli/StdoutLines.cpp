/*
 * Writes event lines and help text to stdout, flushing each time so that a reader on a pipe need
 * not wait for the buffer to fill.
 */
#include "cli/StdoutLines.h"

#include <cstdio>

namespace tidewarden::cli {

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool printedHelp(const std::vector<std::string>& args, const char* usage) {
    for (const auto& a : args)
        if (a == "--help") {
            std::fputs(usage, stdout);
            std::fflush(stdout);
            return true;
        }
    return false;
}

}  // namespace tidewarden::cli
