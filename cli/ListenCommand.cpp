#include "cli/ListenCommand.h"

#include "net/PrintableText.h"

#include "cli/Arguments.h"
#include "cli/ListenRecorder.h"
#include "cli/PairingLinkReader.h"
#include "cli/ReceiverClient.h"
#include "cli/ReceiverStore.h"
#include "cli/Signals.h"
#include "cli/StdoutLines.h"
#include "cli/StatsJson.h"
#include "net/ComputerName.h"
#include "security/Crypto.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tidewarden::cli {
namespace {

const char* const kUsage =
    "usage: tidewarden listen [--link URI | --host ADDR --port N [--code DIGITS]]\n"
    "                         [--name NAME] [--store PATH] [--out FILE.wav] [--play] [--seconds S]\n"
    "                         [--stereo] [--int24] [--surround]\n";

constexpr std::uint32_t kStreamRate = 48000;

// Every line on stderr goes through here: sentences may carry what the computer sent (its error
// and rejection texts), so they are escaped once, at the one place they are printed.
void complain(const std::string& sentence) {
    std::fprintf(stderr, "tidewarden listen: %s\n", printableText(sentence).c_str());
}
int fail(int status, const std::string& sentence) {
    complain(sentence);
    return status;
}
int fail(const StepResult& r) { return fail(r.status, r.sentence); }

enum class Mode { link, code, stored };

struct Plan {
    Mode mode = Mode::stored;
    std::optional<PairingLinkData> link;
    std::string host;
    std::uint16_t port = 0;
    std::string code;
    std::string name;
    std::string storePath;
    std::string outPath;
    bool play = false;
    std::uint64_t frameLimit = 0;
    std::uint32_t capabilities = 0;
    std::uint32_t startOptions = 0;
};

std::optional<Plan> makePlan(const Arguments& a, std::string* error) {
    Plan p;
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
        p.mode = Mode::link;
        p.link = readPairingLink(a.get("link"), error);
        if (!p.link) return std::nullopt;
        // --host and --port, when given, override the link's address (the link names the
        // computer's network address, which may not be the one to use from here).
        if (p.host.empty()) p.host = p.link->host;
        if (p.port == 0) p.port = p.link->port;
        if (p.host.empty()) return bad("the pairing link carries no address; give it with --host");
    } else if (a.has("code")) {
        p.mode = Mode::code;
        p.code = a.get("code");
        if (p.code.size() != 6 || p.code.find_first_not_of("0123456789") != std::string::npos)
            return bad("--code must be the six digits the computer shows");
        if (p.host.empty() || p.port == 0) return bad("pairing by code needs --host and --port");
    } else if (a.has("host") != a.has("port")) {
        return bad("give --host and --port together");
    }
    p.name = a.has("name") ? a.get("name") : computerName();
    if (p.name.empty()) return bad("--name must not be empty");
    p.storePath = a.has("store") ? a.get("store") : defaultReceiverStorePath();
    p.outPath = a.get("out");
    p.play = a.has("play");
    if (a.has("seconds")) {
        const auto s = parsePositiveNumber(a.get("seconds"));
        if (!s || *s > 86400.0 * 365) return bad("--seconds must be a positive number of seconds");
        p.frameLimit = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(*s * kStreamRate)));
    }
    if (a.has("stereo")) p.startOptions |= protocol::StartOption::stereo;
    if (a.has("int24")) {
        p.startOptions |= protocol::StartOption::int24;
        p.capabilities |= protocol::Capability::int24;
    }
    if (a.has("surround")) p.capabilities |= protocol::Capability::multichannel;
    return p;
}

// The stored computer to reach when neither a link nor a code is given.
std::optional<PairedComputer> chooseComputer(const ReceiverCredentials& store, const Plan& p, std::string* error) {
    if (!p.host.empty()) {
        for (const auto& c : store.computers)
            if (c.host == p.host && c.port == p.port) return c;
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
        *error = "this receiver is paired with several computers; choose one with --host and --port";
        return std::nullopt;
    }
    return store.computers.front();
}

// Receives until the limit, a Stop from the computer, a signal or a failure.
int receiveStream(ReceiverClient& client, const Plan& p, Playback* playback) {
    ListenRecorder recorder(p.outPath, p.frameLimit);
    recorder.setPlayback(playback);
    int status = ListenStatus::ok;
    std::string error;
    auto lastHeard = std::chrono::steady_clock::now();
    for (;;) {
        if (stopRequested()) {
            client.sendStop();
            break;
        }
        auto m = client.next(std::chrono::milliseconds(200));
        if (!m) {
            if (client.closed()) {
                status = fail(ListenStatus::failed, "the computer closed the connection");
                break;
            }
            if (client.broken()) {  // a bad frame, or a computer that stopped reading: no waiting for silence
                status = fail(ListenStatus::failed, client.error());
                break;
            }
            if (std::chrono::steady_clock::now() - lastHeard > client.limits().silence) {
                status = fail(ListenStatus::failed, client.error().empty() ? "the computer went silent" : client.error());
                break;
            }
            continue;
        }
        lastHeard = std::chrono::steady_clock::now();
        bool done = false;
        switch (m->type) {
            case protocol::MessageType::Ping:
                if (const auto value = protocol::decodePingPong(m->payload)) client.sendPong(*value);
                break;
            case protocol::MessageType::StreamFormat:
                if (const auto line = recorder.onStreamFormat(*m, &error)) say(*line);
                else {
                    status = fail(ListenStatus::failed, error);
                    done = true;
                }
                break;
            case protocol::MessageType::Audio:
                if (!recorder.onAudio(*m, &error)) {
                    status = fail(ListenStatus::failed, error);
                    done = true;
                } else if (recorder.reachedLimit()) {
                    client.sendStop();
                    done = true;
                }
                break;
            case protocol::MessageType::Status:
                if (const auto line = recorder.onStatus(*m)) say(*line);
                break;
            case protocol::MessageType::Stop:
                done = true;  // the computer stopped sharing
                break;
            case protocol::MessageType::Error: {
                const auto e = protocol::decodeError(m->payload);
                status = fail(ListenStatus::failed, "the computer ended the stream: " + (e ? e->message : std::string("(unreadable)")));
                done = true;
                break;
            }
            default:
                break;
        }
        if (done) break;
    }
    if (!recorder.finish(&error) && status == ListenStatus::ok) status = fail(ListenStatus::failed, error);
    say(recorder.summary());
    return status;
}

}  // namespace

int runListen(const std::vector<std::string>& args) {
    if (printedHelp(args, kUsage)) return 0;
    std::string error;
    const auto parsed = parseArguments(args,
                                       {{"link", true}, {"host", true}, {"port", true}, {"code", true}, {"name", true},
                                        {"store", true}, {"out", true}, {"play", false}, {"seconds", true},
                                        {"stereo", false}, {"int24", false}, {"surround", false}},
                                       &error);
    if (!parsed) return fail(ListenStatus::failed, error);
    auto plan = makePlan(*parsed, &error);
    if (!plan) return fail(ListenStatus::failed, error);
    auto store = loadOrCreateReceiverStore(plan->storePath, &error);
    if (!store) return fail(ListenStatus::failed, error);

    std::optional<PairedComputer> known;
    if (plan->mode == Mode::stored) {
        known = chooseComputer(*store, *plan, &error);
        if (!known) return fail(ListenStatus::failed, error);
        if (plan->host.empty()) {
            plan->host = known->host;
            plan->port = known->port;
        }
        if (plan->host.empty() || plan->port == 0)
            return fail(ListenStatus::failed, "no address is known for the paired computer; give --host and --port");
    }

    // The sound server is asked before the computer, so a receiver that cannot play fails at once.
    std::unique_ptr<Playback> playback;
    if (plan->play && !(playback = Playback::open(&error))) return fail(ListenStatus::failed, error);

    installStopSignals();
    ReceiverClient client;
    if (auto r = client.connect(plan->host, plan->port); !r.ok()) return fail(r);

    // Nothing secret leaves this receiver before the certificate is the expected one.
    const auto& expected = plan->mode == Mode::link ? plan->link->fingerprint : known ? known->fingerprint : client.fingerprint();
    if (client.fingerprint() != expected)
        return fail(ListenStatus::mismatch, plan->mode == Mode::link
                                                ? "the computer's certificate does not match the pairing link"
                                                : "the computer's certificate does not match the one pinned when pairing");
    if (auto r = client.greet(plan->name, plan->capabilities); !r.ok()) return fail(r);
    const auto* expectedSender = plan->mode == Mode::link ? &plan->link->senderId : known ? &known->senderId : nullptr;
    if (expectedSender && client.challenge().senderId != *expectedSender)
        return fail(ListenStatus::mismatch, "the computer's sender id does not match the " +
                                                std::string(plan->mode == Mode::link ? "pairing link" : "paired computer"));

    if (plan->mode == Mode::stored) {
        if (auto r = client.authenticate(store->deviceId, known->key); !r.ok()) return fail(r);
        if (known->host != plan->host || known->port != plan->port) {
            known->host = plan->host;
            known->port = plan->port;
            if (!storeComputer(plan->storePath, *store, *known, &error)) complain(error);
        }
    } else {
        protocol::PairAccept accepted;
        StepResult r;
        if (plan->mode == Mode::link) {
            r = client.pair(protocol::PairMethod::QrToken, store->deviceId,
                            std::string(plan->link->token.begin(), plan->link->token.end()), plan->name, {}, &accepted);
        } else {
            say("verification code: " + security::sasCode(client.fingerprint()));
            r = client.pair(protocol::PairMethod::Code, store->deviceId, plan->code, plan->name, {}, &accepted);
        }
        if (!r.ok()) return fail(r);
        PairedComputer computer;
        computer.senderId = accepted.senderId;
        computer.fingerprint = client.fingerprint();
        computer.key = accepted.key;
        computer.host = plan->host;
        computer.port = plan->port;
        computer.name = client.computerHello().name;
        if (!storeComputer(plan->storePath, *store, computer, &error))
            return fail(ListenStatus::failed, "paired, but the pairing could not be saved: " + error);
        say("paired: " + jsonString(computer.name));
    }

    if (!client.sendStart(plan->startOptions)) return fail(ListenStatus::failed, "sending Start failed: " + client.error());
    return receiveStream(client, *plan, playback.get());
}

}  // namespace tidewarden::cli
