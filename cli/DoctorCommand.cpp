/*
 * Runs the doctor subcommand: parses its options, gathers findings from five checks into one list,
 * prints them and derives the exit status. The checks run one after another and their order is the
 * order of the report. Nothing is printed until the last check has returned.
 */
#include "cli/DoctorCommand.h"

#include "base/ConfigFolder.h"
#include "base/LocalAddress.h"
#include "cli/AddressFindings.h"
#include "cli/Arguments.h"
#include "cli/FirewallFindings.h"
#include "cli/Findings.h"
#include "cli/StdoutLines.h"
#include "cli/SystemFindings.h"

#include <chrono>
#include <cstdio>

namespace tidewarden::cli {
namespace {

const char* const kUsage =
    "usage: tidewarden doctor [--json] [--port N]\n"
    "Looks, without changing anything, at what stands between a phone and this computer: the mDNS\n"
    "responder, the network addresses, the firewall, the sound server and the pairing store. One line\n"
    "per finding (ok, warn or fail, with what to do); --json prints one object instead. --port N checks\n"
    "that port instead of the range 50000-64999. Exit status 0 when nothing fails, 1 otherwise.\n";

// How long the network is browsed for published sources.
constexpr auto kBrowse = std::chrono::milliseconds(1500);

// Status 2 keeps a wrong command line apart from status 1, which means that a check failed.
int badArguments(const std::string& sentence) {
    std::fprintf(stderr, "tidewarden doctor: %s\n", sentence.c_str());
    return 2;
}

}  // namespace

int runDoctor(const std::vector<std::string>& args) {
    // Has to come before parsing: help is not among the options listed below, so parseArguments
    // would reject it as unknown.
    if (printedHelp(args, kUsage)) return 0;
    std::string error;
    const auto parsed = parseArguments(args, {{"json", false}, {"port", true}}, &error);
    if (!parsed) return badArguments(error);
    // Stays empty without --port, which makes firewallFindings check the whole listener range.
    std::optional<int> port;
    if (parsed->has("port")) {
        const auto p = parseInteger(parsed->get("port"), 1, 65535);
        if (!p) return badArguments("--port must be a whole number from 1 to 65535");
        port = static_cast<int>(*p);
    }

    std::vector<Finding> findings;
    const auto add = [&findings](std::vector<Finding> more) {
        findings.insert(findings.end(), more.begin(), more.end());
    };
    add(mdnsFindings(kBrowse));
    add(addressFindings(base::interfaceAddresses()));
    add(firewallFindings(port));
    add(soundFindings());
    add(storeFindings(base::configFolder()));

    if (parsed->has("json")) {
        say(findingsJson(findings));
    } else {
        for (const auto& f : findings) say(findingLine(f));
    }
    // Warnings leave the status at 0; one fail finding is enough for 1.
    return anyFailed(findings) ? 1 : 0;
}

}  // namespace tidewarden::cli
