#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::cli {

// What a program said and how it ended.
struct ProgramResult {
    std::optional<int> status;  // exit status; nullopt when it could not start, died or ran out of time
    std::string out, err;
};

// Runs `program` (a full path) with `args`, no shell and no standard input, for at most `timeout`
// (then it is killed); its output is read up to 1 MiB each.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout);

}  // namespace tidewarden::cli
