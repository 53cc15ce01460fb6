#include "cli/ListenCommand.h"

#include "audio/StreamRate.h"
#include "base/ComputerName.h"
#include "base/PrintableText.h"
#include "cli/Arguments.h"
#include "cli/ListenMessages.h"
#include "cli/ListenPlan.h"
#include "receiver/ListenRecorder.h"
#include "receiver/Locator.h"
#include "receiver/PairingLinkReader.h"
#include "receiver/ReceiverClient.h"
#include "receiver/ReceiverStore.h"
#include "cli/Signals.h"
#include "cli/StatsJson.h"
#include "cli/StdoutLines.h"
#include "security/Crypto.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace tidewarden::cli {

// The command line is a front end of the receiver: its types are this file's vocabulary.
using namespace receiver;
namespace {

const char* const kUsage =
    "usage: tidewarden listen [--link URI | --host ADDR --port N [--code DIGITS] | --sender NAME]\n"
    "                         [--name NAME] [--store PATH] [--out FILE.wav] [--play] [--latency MS]\n"
    "                         [--seconds S] [--stereo] [--int24] [--surround] [--verbose]\n";

std::optional<ListenPlan> makePlan(const Arguments& a, std::string* error) {
    ListenPlan p;
    const auto bad = [&](const std::string& sentence) {
        *error = sentence;
        return std::nullopt;
    };
    if (a.has("link") && a.has("code")) return bad("give either --link or --code, not both");
    if (a.has("port")) {
        const auto port = parseInteger(a.get("port"), 1, 65535);
        if (!port) return bad("--port must be a whole number from 1 to 65535");
        p.port = static_cast<std::uint16_t>(*port);
    }
    p.host = a.get("host");
    if (a.has("link")) {
        p.mode = ListenMode::link;
        p.link = readPairingLink(a.get("link"), error);
        if (!p.link) return std::nullopt;
        // --host and --port, when given, override the link's address (the link names the
        // computer's network address, which may not be the one to use from here).
        if (p.host.empty()) p.host = p.link->host;
        if (p.port == 0) p.port = p.link->port;
        if (p.host.empty()) return bad("the pairing link carries no address; give it with --host");
    } else if (a.has("code")) {
        p.mode = ListenMode::code;
        p.code = a.get("code");
        if (p.code.size() != 6 || p.code.find_first_not_of("0123456789") != std::string::npos)
            return bad("--code must be the six digits the computer shows");
        if (p.host.empty() || p.port == 0) return bad("pairing by code needs --host and --port");
    } else if (a.has("host") != a.has("port")) {
        return bad("give --host and --port together");
    }
    if (a.has("sender")) {
        if (a.has("link") || a.has("code") || a.has("host") || a.has("port"))
            return bad("give --sender alone, without --link, --code, --host or --port");
        p.sender = a.get("sender");
        if (p.sender.empty()) return bad("--sender must name a computer (tidewarden senders lists them)");
    }
    p.name = a.has("name") ? a.get("name") : base::computerName();
    if (p.name.empty()) return bad("--name must not be empty");
    p.storePath = a.has("store") ? a.get("store") : defaultReceiverStorePath();
    p.outPath = a.get("out");
    p.play = a.has("play");
    if (a.has("latency")) {
        if (!p.play) return bad("--latency applies to --play; give both");
        const auto latency = parseLatency(a.get("latency"), error);
        if (!latency) return std::nullopt;
        p.latencySeconds = *latency;
    }
    p.verbose = a.has("verbose");
    if (p.verbose && !p.play) return bad("--verbose applies to --play; give both");
    if (a.has("seconds")) {
        const auto s = parsePositiveNumber(a.get("seconds"));
        if (!s || *s > 86400.0 * 365) return bad("--seconds must be a positive number of seconds");
        p.frameLimit = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(*s * audio::kStreamRate)));
    }
    if (a.has("stereo")) p.startOptions |= protocol::StartOption::stereo;
    if (a.has("int24")) {
        p.startOptions |= protocol::StartOption::int24;
        p.capabilities |= protocol::Capability::int24;
    }
    if (a.has("surround")) p.capabilities |= protocol::Capability::multichannel;
    return p;
}

// How a connection's stream ended.
struct StreamEnd {
    enum class Kind { finished, lost, fatal } kind = Kind::finished;
    int status = ListenStatus::ok;
    std::string sentence;
};
StreamEnd lostBecause(std::string sentence) { return {StreamEnd::Kind::lost, ListenStatus::ok, std::move(sentence)}; }
StreamEnd fatal(int status, std::string sentence) { return {StreamEnd::Kind::fatal, status, std::move(sentence)}; }

// "sync: offset O us, rtt R us, schedule error E us", once all three are known.
std::optional<std::string> syncLine(const PlaySchedule& schedule, const Playback& playback,
                                    std::chrono::steady_clock::time_point now) {
    const auto offset = schedule.offsetMicros(now);
    const auto rtt = schedule.roundTripMicros();
    const auto error = playback.scheduleError();
    if (!offset || !rtt || !error) return std::nullopt;
    return "sync: offset " + std::to_string(*offset) + " us, rtt " + std::to_string(*rtt) + " us, schedule error " +
           std::to_string(std::llround(error->now * 1e6)) + " us";
}

// Receives until the limit, a signal, a failure here, or the end of the connection. With a
// schedule (playing), our Pings go out as it asks and the computer's Pings and our Pongs feed it.
StreamEnd receiveStream(ReceiverClient& client, ListenRecorder& recorder, PlaySchedule* schedule, Playback* playback,
                        bool verbose) {
    std::string error;
    auto lastHeard = std::chrono::steady_clock::now();
    if (schedule) schedule->connected(lastHeard);
    auto nextSyncLine = lastHeard + std::chrono::seconds(1);
    for (;;) {
        if (stopRequested()) {
            client.sendStop();
            return {};
        }
        if (schedule) {
            const auto now = std::chrono::steady_clock::now();
            if (const auto value = schedule->pingDue(now)) client.sendPing(*value);
            if (verbose && playback && now >= nextSyncLine) {
                nextSyncLine = now + std::chrono::seconds(1);
                if (const auto line = syncLine(*schedule, *playback, now)) say(*line);
            }
        }
        auto m = client.next(std::chrono::milliseconds(schedule ? 100 : 200));
        const auto now = std::chrono::steady_clock::now();
        if (!m) {
            if (client.closed()) return lostBecause("the computer closed the connection");
            if (client.broken()) {
                // A computer that sends what is no frame would send it again: that ends the run.
                // A reset connection, a TLS failure or a computer that stopped reading is worth
                // another connection.
                if (client.end() == client::TlsClientConnection::End::badFrame)
                    return fatal(ListenStatus::failed, client.error());
                return lostBecause(client.error());
            }
            if (now - lastHeard > client.limits().silence)
                return lostBecause(client.error().empty() ? "the computer went silent" : client.error());
            continue;
        }
        lastHeard = now;
        switch (m->type) {
            case protocol::MessageType::Ping:
                if (const auto value = protocol::decodePingPong(m->payload)) {
                    client.sendPong(*value);
                    if (schedule) schedule->onComputerPing(*value, now);
                }
                break;
            case protocol::MessageType::Pong:
                if (const auto value = protocol::decodePingPong(m->payload); value && schedule)
                    schedule->onPong(*value, now);
                break;
            case protocol::MessageType::StreamFormat:
                if (const auto line = recorder.onStreamFormat(*m, &error)) say(*line);
                else return fatal(ListenStatus::failed, error);
                break;
            case protocol::MessageType::Audio:
                if (!recorder.onAudio(*m, &error, now)) return fatal(ListenStatus::failed, error);
                if (const auto line = recorder.takeResumedStatus()) say(*line);
                if (recorder.reachedLimit()) {
                    client.sendStop();
                    return {};
                }
                break;
            case protocol::MessageType::Status:
                if (const auto line = recorder.onStatus(*m)) say(*line);
                break;
            case protocol::MessageType::Stop: {
                const auto stop = protocol::decodeStop(m->payload);
                // Another connection of this same receiver took the stream: taking it back would
                // make the two take turns for ever.
                if (stop && stop->reason == protocol::StopReason::Replaced)
                    return fatal(ListenStatus::failed, "another connection of this receiver took over the stream");
                return lostBecause("the computer stopped sharing");
            }
            case protocol::MessageType::Error: {
                const auto e = protocol::decodeError(m->payload);
                const std::string text = e ? e->message : std::string("(unreadable)");
                // A computer that forgot this receiver will not take it back: a rejection.
                if (e && e->code == protocol::ErrorCode::NotPaired)
                    return fatal(ListenStatus::rejected, "rejected: " + text);
                return lostBecause("the computer ended the stream: " + text);
            }
            default: break;
        }
    }
}

// Pauses between connection attempts: 0.5 s, doubled after each failure, at most 5 s.
class Backoff {
public:
    std::chrono::milliseconds next() {
        const auto delay = delay_;
        delay_ = std::min(delay_ * 2, kMost);
        return delay;
    }
    void reset() { delay_ = kFirst; }

private:
    static constexpr std::chrono::milliseconds kFirst{500}, kMost{5000};
    std::chrono::milliseconds delay_ = kFirst;
};

// One connection to the paired computer: the pinned certificate and the sender id checked,
// authenticated, Start sent.
StepResult openPaired(ReceiverClient& client, const Target& t, const PairedComputer& computer, const ListenPlan& p,
                      const ReceiverCredentials& store) {
    if (auto r = client.connect(t.host, t.port); !r.ok()) return r;
    // Nothing secret leaves this receiver before the certificate is the pinned one.
    if (client.fingerprint() != computer.fingerprint)
        return {ListenStatus::mismatch, "the computer's certificate does not match the one pinned when pairing"};
    if (auto r = client.greet(p.name, p.capabilities); !r.ok()) return r;
    if (client.challenge().senderId != computer.senderId)
        return {ListenStatus::mismatch, "the computer's sender id does not match the paired computer"};
    if (auto r = client.authenticate(store.deviceId, computer.key); !r.ok()) return r;
    if (!client.sendStart(p.startOptions)) return {ListenStatus::failed, "sending Start failed: " + client.error()};
    return {};
}

// Pairs by the link's token or the typed code on one connection, stores the computer, sends Start.
StepResult pairAndStart(ReceiverClient& client, const ListenPlan& p, ReceiverCredentials& store,
                        PairedComputer* paired) {
    std::string error;
    if (auto r = client.connect(p.host, p.port); !r.ok()) return r;
    // Nothing secret leaves this receiver before the certificate is the expected one.
    if (p.mode == ListenMode::link && client.fingerprint() != p.link->fingerprint)
        return {ListenStatus::mismatch, "the computer's certificate does not match the pairing link"};
    if (auto r = client.greet(p.name, p.capabilities); !r.ok()) return r;
    if (p.mode == ListenMode::link && client.challenge().senderId != p.link->senderId)
        return {ListenStatus::mismatch, "the computer's sender id does not match the pairing link"};
    protocol::PairAccept accepted;
    StepResult r;
    if (p.mode == ListenMode::link) {
        r = client.pair(protocol::PairMethod::QrToken, store.deviceId,
                        std::string(p.link->token.begin(), p.link->token.end()), p.name, {}, &accepted);
    } else {
        say("verification code: " + security::sasCode(client.fingerprint()));
        r = client.pair(protocol::PairMethod::Code, store.deviceId, p.code, p.name, {}, &accepted);
    }
    if (!r.ok()) return r;
    PairedComputer computer;
    computer.senderId = accepted.senderId;
    computer.fingerprint = client.fingerprint();
    computer.key = accepted.key;
    computer.host = p.host;
    computer.port = p.port;
    computer.name = client.computerHello().name;
    if (!storeComputer(p.storePath, store, computer, &error))
        return {ListenStatus::failed, "paired, but the pairing could not be saved: " + error};
    say("paired: " + jsonString(base::displayName(computer.name)));
    *paired = computer;
    if (!client.sendStart(p.startOptions)) return {ListenStatus::failed, "sending Start failed: " + client.error()};
    return {};
}

// The receiver's limits. TIDEWARDEN_LISTEN_SILENCE_MS (100 to 60000) shortens the silence after
// which a connection counts as lost, so tests need not wait the 5 s a real network deserves.
ReceiverClient::Limits receiverLimits() {
    ReceiverClient::Limits limits;
    limits.stopRequested = stopRequested;
    if (const char* text = std::getenv("TIDEWARDEN_LISTEN_SILENCE_MS"))
        if (const auto ms = parseInteger(text, 100, 60000)) limits.silence = std::chrono::milliseconds(*ms);
    return limits;
}

// What the summary adds of the schedule: ", offset O us, rtt R us, schedule error up to E us" (the
// largest after its first 2 s), once a schedule was kept.
std::string scheduleSummary(const PlaySchedule* schedule, const Playback& playback) {
    const auto error = playback.scheduleError();
    if (!schedule || !error) return {};
    const auto now = std::chrono::steady_clock::now();
    const auto offset = schedule->offsetMicros(now);
    const auto rtt = schedule->roundTripMicros();
    std::string text;
    if (offset) text += ", offset " + std::to_string(*offset) + " us";
    if (rtt) text += ", rtt " + std::to_string(*rtt) + " us";
    return text + ", schedule error up to " + std::to_string(std::llround(error->worst * 1e6)) + " us";
}

// Connects, listens and, whenever a connection ends for anything but a rejection, connects again.
int listenAndReconnect(const ListenPlan& p, ReceiverCredentials& store, Locator& locator, Playback* playback) {
    ListenRecorder recorder(p.outPath, p.frameLimit);
    recorder.setPlayback(playback);
    std::optional<PlaySchedule> schedule;
    if (playback) {
        schedule.emplace(playback->latencySeconds());
        recorder.setSchedule(&*schedule);
    }
    Backoff backoff;
    int status = ListenStatus::ok;
    std::string lastComplaint;
    std::optional<Target> tried;
    // A pairing runs once, on the first connection; after it the computer is a paired one.
    bool pairing = p.mode != ListenMode::stored;
    while (!stopRequested()) {
        ReceiverClient client(receiverLimits());
        StepResult r;
        if (pairing) {
            PairedComputer computer;
            r = pairAndStart(client, p, store, &computer);
            if (!r.ok() && stopRequested()) break;  // asked to end while pairing: no failure to report
            if (!r.ok()) return fail(r);
            locator.setComputer(computer);
            pairing = false;
        } else {
            tried = locator.locate();
            if (!tried) {
                locator.pause(backoff.next(), tried);
                continue;
            }
            r = openPaired(client, *tried, *locator.computer(), p, store);
            if (r.status == ListenStatus::mismatch && p.host.empty()) {
                // Found through mDNS or at its last address, but not the computer: its public id
                // advertised by another host, or an address that changed hands. Nothing was sent
                // to it; the real computer is looked for at the pace of a reconnection.
                locator.markImpostor(*tried);
                const std::string sentence =
                    "skipping " + locator.label(*tried) + ": " + r.sentence + "; looking for the paired computer";
                if (sentence != lastComplaint) complain(lastComplaint = sentence);
                locator.pause(backoff.next(), tried);
                continue;
            }
            if (r.status == ListenStatus::rejected || r.status == ListenStatus::mismatch) {
                status = fail(r);
                break;
            }
            if (!r.ok() && stopRequested()) break;
            if (!r.ok()) {
                const std::string sentence =
                    "cannot reach " + locator.label(*tried) + " (" + r.sentence + "); trying again";
                if (sentence != lastComplaint) complain(lastComplaint = sentence);
                locator.pause(backoff.next(), tried);
                continue;
            }
            lastComplaint.clear();
            if (locator.computer()->host != tried->host || locator.computer()->port != tried->port) {
                PairedComputer moved = *locator.computer();
                moved.host = tried->host;
                moved.port = tried->port;
                locator.setComputer(moved);
                std::string error;
                if (!storeComputer(p.storePath, store, moved, &error)) complain(error);
            }
        }
        const auto connectedAt = std::chrono::steady_clock::now();
        const auto end = receiveStream(client, recorder, schedule ? &*schedule : nullptr, playback, p.verbose);
        if (end.kind == StreamEnd::Kind::finished) break;
        if (end.kind == StreamEnd::Kind::fatal) {
            status = fail(end.status, end.sentence);
            break;
        }
        complain(end.sentence + "; reconnecting");
        say(recorder.connectionLost());
        // Whatever comes next comes after a gap, perhaps on another clock: the player settles anew.
        if (playback) playback->streamResumed();
        // A connection that held for a while starts the pauses again from the shortest.
        if (std::chrono::steady_clock::now() - connectedAt > std::chrono::seconds(5)) backoff.reset();
        locator.pause(backoff.next(), tried);
    }
    std::string error;
    if (!recorder.finish(&error) && status == ListenStatus::ok) status = fail(ListenStatus::failed, error);
    say(recorder.summary());
    if (playback) say(playback->summary() + scheduleSummary(schedule ? &*schedule : nullptr, *playback));
    return status;
}

}  // namespace

int runListen(const std::vector<std::string>& args) {
    if (printedHelp(args, kUsage)) return 0;
    std::string error;
    const auto parsed = parseArguments(args,
                                       {{"link", true},
                                        {"host", true},
                                        {"port", true},
                                        {"code", true},
                                        {"sender", true},
                                        {"name", true},
                                        {"store", true},
                                        {"out", true},
                                        {"play", false},
                                        {"latency", true},
                                        {"seconds", true},
                                        {"stereo", false},
                                        {"int24", false},
                                        {"surround", false},
                                        {"verbose", false}},
                                       &error);
    if (!parsed) return fail(ListenStatus::failed, error);
    auto plan = makePlan(*parsed, &error);
    if (!plan) return fail(ListenStatus::failed, error);
    auto store = loadOrCreateReceiverStore(plan->storePath, &error);
    if (!store) return fail(ListenStatus::failed, error);

    // The sound server is asked before the computer, so a receiver that cannot play fails at once.
    std::unique_ptr<Playback> playback;
    if (plan->play && !(playback = Playback::open(&error, plan->latencySeconds)))
        return fail(ListenStatus::failed, error);

    installStopSignals();
    Locator locator({plan->host, plan->port, plan->sender}, *store, {complain, stopRequested});
    if (plan->mode == ListenMode::stored) {
        if (const auto chosen = locator.choose(); !chosen.ok()) return fail(chosen);
        if (!locator.computer()) return ListenStatus::ok;  // stopped while looking
    }
    return listenAndReconnect(*plan, *store, locator, playback.get());
}

}  // namespace tidewarden::cli
