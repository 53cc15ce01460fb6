#pragma once

#include "receiver/ReceiverClient.h"
#include "receiver/ReceiverStore.h"
#include "net/client/MdnsBrowser.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidewarden::receiver {

// Where to reach the computer.
struct Target {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Target&) const = default;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// Which computer the user asked for: at a fixed address (`host` not empty), by its advertised name
// (`sender` not empty), or the one paired computer.
struct WantedComputer {
    std::string host;
    std::uint16_t port = 0;
    std::string sender;
};

// Finds the paired computer for a receiver: at a fixed address, or through mDNS (by its sender id,
// once chosen) with the last address it was reached on as the fallback. On the receiver's thread
// only. What it has to say while it looks (waiting, advertisements skipped) goes to `say`, a
// sentence at a time, not yet escaped; `stopRequested` ends its waits early.
class Locator {
public:
    struct Hooks {
        std::function<void(const std::string&)> say;
        std::function<bool()> stopRequested;
    };
    Locator(WantedComputer wanted, ReceiverCredentials& store, Hooks hooks)
        : wanted_(std::move(wanted)), store_(store), hooks_(std::move(hooks)) {}

    client::MdnsBrowser* browser() { return browser_.get(); }
    const std::optional<PairedComputer>& computer() const { return computer_; }
    void setComputer(const PairedComputer& c) { computer_ = c; }

    // Picks the stored computer to reach (not for pairing); not ok: the status and the sentence to
    // end with. Waits while mDNS shows nothing fitting yet; ok with no computer once stopped.
    StepResult choose();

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
    bool stopRequested() const { return hooks_.stopRequested && hooks_.stopRequested(); }
    void say(const std::string& sentence) const {
        if (hooks_.say) hooks_.say(sentence);
    }

    const WantedComputer wanted_;
    ReceiverCredentials& store_;
    const Hooks hooks_;
    std::unique_ptr<client::MdnsBrowser> browser_;
    std::optional<PairedComputer> computer_;
    std::string name_;                                                                 // advertised name, once seen
    std::vector<std::pair<Target, std::chrono::steady_clock::time_point>> impostors_;  // and when they were found
};

}  // namespace tidewarden::receiver
