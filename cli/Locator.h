#pragma once

#include "cli/ListenPlan.h"
#include "cli/ReceiverStore.h"
#include "net/client/MdnsBrowser.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidewarden::cli {

// Where to reach the computer.
struct Target {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Target&) const = default;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// Finds the paired computer for `tidewarden listen`: at a fixed address, or through mDNS (by its
// sender id, once chosen) with the last address it was reached on as the fallback. On the
// command's thread only; what it has to say goes to stderr through complain().
class Locator {
public:
    Locator(const ListenPlan& plan, ReceiverCredentials& store) : plan_(plan), store_(store) {}

    MdnsBrowser* browser() { return browser_.get(); }
    const std::optional<PairedComputer>& computer() const { return computer_; }
    void setComputer(const PairedComputer& c) { computer_ = c; }

    // Picks the stored computer to reach (not for pairing). Non-zero: the exit status, the sentence
    // printed. Waits while mDNS shows nothing fitting yet; 0 with no computer on a stop signal.
    int choose();

    // Where the chosen computer is now: a fixed address, its advertisement, or its last address.
    std::optional<Target> locate();

    // Waits `delay`, less when mDNS shows the computer somewhere other than `tried`. The computer
    // may have come back under the same name on another port, which only a new resolution shows.
    void pause(std::chrono::milliseconds delay, const std::optional<Target>& tried);

    // A name for sentences: the advertised one, the stored one, or the address.
    std::string label(const Target& t) const;

    // `t` showed a certificate other than the pinned one: whatever advertises the computer's id
    // there is not the computer. locate() passes it by for a while (kImpostorFor), then looks again
    // (an address changes hands). Never for a fixed --host, which the user chose.
    void markImpostor(const Target& t);
    static constexpr std::chrono::seconds kImpostorFor{60};

private:
    bool isImpostor(const Target& t) const;

    static constexpr std::chrono::seconds kSettleLimit{3};
    static constexpr std::chrono::milliseconds kQuiet{500};

    void reportSkipped();

    const ListenPlan& plan_;
    ReceiverCredentials& store_;
    std::unique_ptr<MdnsBrowser> browser_;
    std::optional<PairedComputer> computer_;
    std::string name_;  // advertised name, once seen
    std::vector<std::pair<Target, std::chrono::steady_clock::time_point>> impostors_;  // and when they were found
};

}  // namespace tidewarden::cli
