#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::cli {

// Long options of one subcommand: `--name value` for options that take a value, `--name` for
// flags. Anything else is an error sentence, never an exception.
struct OptionSpec {
    std::string name;  // without the leading dashes
    bool takesValue;
};

struct Arguments {
    std::map<std::string, std::string> values;  // flags map to ""
    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = {}) const {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

std::optional<Arguments> parseArguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                                        std::string* error);

// Whole decimal numbers in [min, max]; nullopt for anything else (signs, spaces, junk, overflow).
std::optional<long long> parseInteger(const std::string& text, long long min, long long max);
// A finite positive decimal number; nullopt otherwise.
std::optional<double> parsePositiveNumber(const std::string& text);

// `listen --latency MS`: the playback buffer's target in whole milliseconds from kMinLatencyMs to
// kMaxLatencyMs, in seconds; nullopt (with *error) otherwise.
inline constexpr long long kMinLatencyMs = 30, kMaxLatencyMs = 1000;
std::optional<double> parseLatency(const std::string& text, std::string* error);

}  // namespace tidewarden::cli
