/*
 * Decides which paired computer to listen to and at which address to try it. choose() runs first
 * and sets computer_ from the given address, the mDNS advertisements or the only stored pairing.
 * locate() then turns that choice into a target, passing over advertised or stored addresses
 * recently given to markImpostor(). pause() waits out a delay but ends early when the browser's
 * news lead locate() to another target.
 */
#include "receiver/Locator.h"

#include "base/PrintableText.h"
#include "receiver/SenderDiscovery.h"

#include <algorithm>
#include <thread>

namespace tidewarden::receiver {
namespace {

// The stored computer to reach when neither a link nor a code is given.
std::optional<PairedComputer> chooseComputer(const ReceiverCredentials& store, const WantedComputer& p,
                                             std::string* error) {
    if (!p.host.empty()) {
        for (const auto& c : store.computers)
            if (c.host == p.host && c.port == p.port) return c;
        // With a single pairing there is no doubt which computer is meant, so it is taken even
        // when its stored host or port differs from the given one.
        if (store.computers.size() == 1) return store.computers.front();
        *error = "no paired computer is known at " + p.host + ":" + std::to_string(p.port) +
                 "; pair first with --link or --code";
        return std::nullopt;
    }
    if (store.computers.empty()) {
        *error = "this receiver is not paired with any computer; pair with --link or --code";
        return std::nullopt;
    }
    if (store.computers.size() > 1) {
        *error = "this receiver is paired with several computers; choose one with --sender NAME or --host and --port";
        return std::nullopt;
    }
    return store.computers.front();
}

}  // namespace

StepResult Locator::choose() {
    std::string error;
    if (!wanted_.host.empty()) {
        computer_ = chooseComputer(store_, wanted_, &error);
        return computer_ ? StepResult{} : StepResult{ListenStatus::failed, error};
    }
    if (store_.computers.empty())
        return {ListenStatus::failed, "this receiver is not paired with any computer; pair with --link or --code"};
    browser_ = std::make_unique<client::MdnsBrowser>();
    if (!browser_->start(&error)) {
        browser_.reset();
        if (!wanted_.sender.empty())
            return {ListenStatus::failed, "cannot look for \"" + wanted_.sender + "\": " + error};
        computer_ = chooseComputer(store_, wanted_, &error);  // the last address known
        return computer_ ? StepResult{} : StepResult{ListenStatus::failed, error};
    }
    const auto patience = std::chrono::steady_clock::now() + kSettleLimit;
    std::string waitingFor;
    auto lastChange = std::chrono::steady_clock::now();
    for (std::uint64_t seen = browser_->generation();;) {
        if (const auto next = browser_->waitForChange(seen, std::chrono::milliseconds(100)); next != seen) {
            seen = next;
            lastChange = std::chrono::steady_clock::now();
        }
        // An empty result here means stopped, not chosen: computer_ has not been set, so the
        // caller has to check for a stop before using it.
        if (stopRequested()) return {};
        reportSkipped();
        const auto choice = chooseAdvertised(browser_->senders(), store_, wanted_.sender);
        // Until the daemon has told all it knows and the news have stopped for a moment,
        // another paired computer may still show up.
        const auto now = std::chrono::steady_clock::now();
        const bool patient = now < patience && (!browser_->settled() || now - lastChange < kQuiet);
        // With no name given, a second paired computer may show up a moment later and turn this
        // match into several. It is accepted only once the browser has settled and been quiet for
        // kQuiet, or kSettleLimit is over. A computer asked for by name is taken at once.
        if (choice.kind == SenderChoice::Kind::found && patient && wanted_.sender.empty()) continue;
        if (choice.kind == SenderChoice::Kind::found) {
            computer_ = choice.computer;
            name_ = choice.sender.name;
            return {};
        }
        if (choice.kind == SenderChoice::Kind::several) {
            std::string names;
            for (const auto& n : choice.names) names.append(names.empty() ? "" : ", ").append(base::quotedName(n));
            return {ListenStatus::failed,
                    "several paired computers are on the network (" + names + "); choose one with --sender NAME"};
        }
        if (choice.kind == SenderChoice::Kind::none && patient) continue;
        if (choice.kind == SenderChoice::Kind::none && wanted_.sender.empty() && store_.computers.size() == 1 &&
            !store_.computers.front().host.empty()) {
            computer_ = store_.computers.front();  // not on mDNS now: its last address, and mDNS later
            return {};
        }
        const std::string waiting =
            choice.kind == SenderChoice::Kind::notPaired
                ? "\"" + wanted_.sender +
                      "\" is advertised with a sender id this receiver is not paired with; waiting for the paired one"
            : wanted_.sender.empty() ? "waiting for a paired computer to appear on the network"
                                     : "waiting for \"" + wanted_.sender + "\" to appear on the network";
        // From here the loop has no time limit and goes on until a pass above returns. It turns at
        // least about every 100 ms, so the line is printed only when its wording changes.
        if (waiting != waitingFor) say(waitingFor = waiting);
    }
}

std::optional<Target> Locator::locate() {
    // A given address is the whole answer: advertisements and impostor marks are not looked at.
    if (!wanted_.host.empty()) return Target{wanted_.host, wanted_.port};
    if (browser_) {
        reportSkipped();
        auto shown = browser_->senders();
        // Filtered before the search, so that a marked address cannot hide another advertisement
        // of the same computer.
        std::erase_if(shown, [this](const client::AdvertisedSender& s) { return isImpostor(Target{s.host, s.port}); });
        if (const auto found = findAdvertised(shown, computer_->senderId, name_)) {
            name_ = found->name;
            return Target{found->host, found->port};
        }
        if (!wanted_.sender.empty()) return std::nullopt;  // only its advertisement says where it is
    }
    if (computer_->host.empty() || computer_->port == 0) return std::nullopt;
    const Target last{computer_->host, computer_->port};
    if (isImpostor(last)) return std::nullopt;
    return last;
}

void Locator::markImpostor(const Target& t) {
    // The old entry goes first, so a target has one entry and its time starts again.
    std::erase_if(impostors_, [&t](const auto& entry) { return entry.first == t; });
    impostors_.emplace_back(t, std::chrono::steady_clock::now());
}

bool Locator::isImpostor(const Target& t) const {
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(impostors_.begin(), impostors_.end(),
                       [&](const auto& entry) { return entry.first == t && now - entry.second < kImpostorFor; });
}

void Locator::pause(std::chrono::milliseconds delay, const std::optional<Target>& tried) {
    const auto end = std::chrono::steady_clock::now() + delay;
    // Read before refresh(), so that a change the refresh brings counts as new.
    std::uint64_t seen = browser_ ? browser_->generation() : 0;
    if (browser_) browser_->refresh();
    while (!stopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        // The cast drops fractions: with 0.4 ms left it gives 0, and the added 1 ms keeps the loop
        // from spinning. The cap of 100 ms bounds how long a stop request goes unnoticed.
        const auto slice =
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1),
                     std::chrono::milliseconds(100));
        if (!browser_) {
            std::this_thread::sleep_for(slice);
            continue;
        }
        const auto next = browser_->waitForChange(seen, slice);
        if (next == seen) continue;
        seen = next;
        // A change alone does not end the wait; it takes a target other than the one just tried.
        // With nothing tried, whichever target is found ends it.
        if (const auto t = locate(); t && t != tried) return;
    }
}

std::string Locator::label(const Target& t) const {
    // The name last seen in an advertisement goes before the stored one; with neither, the address
    // stands alone. The conditional yields a temporary string, which the const reference keeps
    // alive.
    const std::string& name = !name_.empty() ? name_ : computer_ ? computer_->name : std::string();
    return name.empty() ? t.text() : base::quotedName(name) + " at " + t.text();
}

void Locator::reportSkipped() {
    for (const auto& s : browser_->takeSkipped()) say(skippedLine(s));
}

}  // namespace tidewarden::receiver
