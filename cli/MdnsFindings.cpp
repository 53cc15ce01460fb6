/*
 * Browses mDNS for a given time and turns the result into findings. If browsing cannot start, the
 * single finding is a failure; otherwise an ok for the daemon comes first, followed by a warning
 * when no sender showed up or one ok per sender.
 */
#include "cli/SystemFindings.h"

#include "net/client/MdnsBrowser.h"

#include <algorithm>

namespace tidewarden::cli {

std::vector<Finding> mdnsFindings(std::chrono::milliseconds browse) {
    client::MdnsBrowser browser;
    std::string error;
    if (!browser.start(&error))
        return {
            {"mdns", Finding::Level::fail, error + ": phones cannot find this computer",
             "Run: sudo systemctl enable --now avahi-daemon (or pair with the QR code, which carries the address)"}};
    const auto end = std::chrono::steady_clock::now() + browse;
    // The loop runs until the deadline even after a sender appears, so slower ones are listed too.
    for (auto seen = browser.generation(); std::chrono::steady_clock::now() < end;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Less than a millisecond left truncates to 0, and the deadline may pass after the loop's
        // test; the floor of 1 ms keeps the timeout positive.
        seen = browser.waitForChange(seen, std::max(left, std::chrono::milliseconds(1)));
    }
    std::vector<Finding> findings{{"mdns", Finding::Level::ok, "avahi-daemon answers", ""}};
    const auto senders = browser.senders();
    if (senders.empty()) {
        findings.push_back({"mdns", Finding::Level::warn, "no Tidewarden source is published on the network now",
                            "Start sharing, then run this again: a source that is sharing should show here"});
    } else {
        for (const auto& s : senders)
            findings.push_back({"mdns", Finding::Level::ok,
                                "\"" + s.name + "\" is published at " + s.host + ":" + std::to_string(s.port), ""});
    }
    return findings;
}

}  // namespace tidewarden::cli
