/*
 * Lists the computers found by mDNS for a limited time, three seconds unless told otherwise, and
 * marks those that the receiver's store already knows. The store is read once before browsing
 * starts, so a pairing made meanwhile does not show. After that a loop prints new advertisements,
 * checks the browser for failure and sleeps until something changes. Errors and skipped
 * advertisements go to stderr.
 */
#include "cli/SendersCommand.h"

#include "base/PrintableText.h"
#include "cli/Arguments.h"
#include "receiver/ReceiverStore.h"
#include "receiver/SenderDiscovery.h"
#include "cli/Signals.h"
#include "cli/StatsJson.h"
#include "cli/StdoutLines.h"
#include "net/client/MdnsBrowser.h"
#include "security/Encoding.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace tidewarden::cli {

// The command line is a front end of the receiver: its types are this file's vocabulary.
using namespace receiver;

std::string senderLine(const client::AdvertisedSender& s, bool paired) {
    // A JSON string, like the paired: line: a quote inside a name cannot end the field early.
    return "sender: " + jsonString(s.name) + " " + s.host + ":" + std::to_string(s.port) +
           " id=" + security::toHex(s.senderId.data(), s.senderId.size()) + (paired ? " paired" : " new");
}

namespace {

const char* const kUsage = "usage: tidewarden senders [--seconds S]\n";

void complain(const std::string& sentence) {
    std::fprintf(stderr, "tidewarden senders: %s\n", base::printableText(sentence).c_str());
}
int fail(const std::string& sentence) {
    complain(sentence);
    return 1;
}

// The receiver's store as it is; a missing one pairs nothing, and none is made here.
std::optional<ReceiverCredentials> readStore(std::string* error) {
    const std::string path = defaultReceiverStorePath();
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened counts as missing and gives empty credentials; one that opens
    // but does not parse is an error.
    if (!file) return ReceiverCredentials{};
    std::ostringstream text;
    text << file.rdbuf();
    auto store = parseReceiverFile(text.str(), error);
    if (!store) *error = path + ": " + *error;
    return store;
}

}  // namespace

int runSenders(const std::vector<std::string>& args) {
    if (printedHelp(args, kUsage)) return 0;
    std::string error;
    const auto parsed = parseArguments(args, {{"seconds", true}}, &error);
    if (!parsed) return fail(error);
    double seconds = 3.0;
    if (parsed->has("seconds")) {
        const auto s = parsePositiveNumber(parsed->get("seconds"));
        // The limit of one day also keeps the conversion to clock ticks below within range.
        if (!s || *s > 86400.0) return fail("--seconds must be a positive number of seconds");
        seconds = *s;
    }
    const auto store = readStore(&error);
    if (!store) return fail(error);

    client::MdnsBrowser browser;
    if (!browser.start(&error)) return fail(error);
    installStopSignals();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(seconds));
    // Each advertisement once, and again only when its address or id changes.
    std::set<std::tuple<std::string, std::string, std::uint16_t, security::SenderId>> printed;
    // Taken before the first listing, so a change that arrives while senders are being printed
    // already differs from `seen` when the wait begins.
    std::uint64_t seen = browser.generation();
    for (;;) {
        for (const auto& skipped : browser.takeSkipped()) complain(skippedLine(skipped));
        for (const auto& s : browser.senders())
            if (printed.emplace(s.name, s.host, s.port, s.senderId).second)
                say(senderLine(s, findPaired(*store, s.senderId) != nullptr));
        // Checked after the printing, so senders found before a failure are still shown.
        if (const auto failure = browser.failure(); !failure.empty()) return fail(failure);
        const auto now = std::chrono::steady_clock::now();
        if (now >= end || stopRequested()) break;
        // The cast rounds down, so 0.4 ms left would become a wait of 0 and the loop would spin;
        // the added millisecond prevents that. The cap of 200 ms bounds how long a stop request
        // goes unnoticed.
        seen = browser.waitForChange(seen, std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                                        std::chrono::milliseconds(1),
                                                    std::chrono::milliseconds(200)));
    }
    return 0;
}

}  // namespace tidewarden::cli
