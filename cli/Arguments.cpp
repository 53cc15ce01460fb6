/*
 * Turns command line words into a map of options, and option text into checked numbers. Failures
 * come back as nullopt; parseArguments and parseLatency also write a sentence to *error, which
 * must not be null when they fail.
 */
#include "cli/Arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tidewarden::cli {

std::optional<Arguments> parseArguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                                        std::string* error) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const OptionSpec* spec = nullptr;
        if (arg.rfind("--", 0) == 0)
            for (const auto& s : specs)
                if (arg.compare(2, std::string::npos, s.name) == 0) spec = &s;
        // The name after the dashes must match whole, so --port=5 is as unknown as a bare word
        // without dashes.
        if (spec == nullptr) {
            *error = "unknown option " + arg + " (see --help)";
            return std::nullopt;
        }
        if (parsed.has(spec->name)) {
            *error = "option " + arg + " is given twice";
            return std::nullopt;
        }
        if (spec->takesValue) {
            if (i + 1 >= args.size()) {
                *error = "option " + arg + " needs a value";
                return std::nullopt;
            }
            // The next word is taken as the value whatever it looks like: in "--port --json",
            // "--json" becomes the port's text. The increment keeps it from being read as an
            // option as well.
            parsed.values[spec->name] = args[++i];
        } else {
            parsed.values[spec->name] = "";
        }
    }
    return parsed;
}

std::optional<long long> parseInteger(const std::string& text, long long min, long long max) {
    // Eighteen digits stay below the long long maximum of about 9.2e18, so the loop cannot
    // overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<double> parsePositiveNumber(const std::string& text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    // strtod alone would also take signs, leading spaces, exponents, hex, "inf" and "nan"; this
    // leaves it digits and dots.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end check rejects text that strtod reads only in part, such as "1.2.3", where it stops
    // after "1.2".
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0.0) return std::nullopt;
    return value;
}

std::optional<double> parseLatency(const std::string& text, std::string* error) {
    const auto ms = parseInteger(text, kMinLatencyMs, kMaxLatencyMs);
    if (!ms) {
        *error = "--latency must be a whole number of milliseconds from " + std::to_string(kMinLatencyMs) + " to " +
                 std::to_string(kMaxLatencyMs);
        return std::nullopt;
    }
    return static_cast<double>(*ms) / 1000.0;
}

}  // namespace tidewarden::cli
