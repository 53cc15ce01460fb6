/*
 * Shares one audio source over the network until a signal, `quit` or a failure ends it. The
 * options are turned into a SourceChoice, and one of three writers (a paced producer, an input
 * capture or the computer-audio capture) fills an AudioRing from which the StreamServer reads. The
 * main thread then polls: every 50 ms it prints what changed in the server's stats, watches the
 * capture and runs commands typed on stdin. The ring is the only path between writer and server,
 * so its format is set before the server starts, and the server is stopped before the writer.
 */
#include "cli/ShareCommand.h"

#include "audio/AudioRing.h"
#include "audio/ComputerAudioCapture.h"
#include "audio/RingWriter.h"
#include "audio/StreamRate.h"
#include "base/ComputerName.h"
#include "base/PrintableText.h"
#include "cli/Arguments.h"
#include "cli/InputCapture.h"
#include "cli/PacedProducer.h"
#include "cli/Signals.h"
#include "cli/Sources.h"
#include "cli/StatsJson.h"
#include "cli/StdinLines.h"
#include "cli/StdoutLines.h"
#include "cli/TerminalQr.h"
#include "net/server/StreamServer.h"
#include "security/Encoding.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

namespace tidewarden::cli {
namespace {

const char* const kUsage =
    "usage: tidewarden share [--tone HZ | --wav FILE | --input DEVICE | --system]\n"
    "                        [--rate HZ] [--layout mono|stereo|5.1|7.1|5.1.4|7.1.2|7.1.4]\n"
    "                        [--name NAME] [--port N] [--store PATH] [--no-advertise] [--pair]\n";

int failWith(const std::string& sentence) {
    std::fprintf(stderr, "tidewarden share: %s\n", sentence.c_str());
    return 1;
}

// A rendered source (tone, file), an input device recorded by the sound server, or the
// computer's audio (the monitor of its default output).
struct SourceChoice {
    // Set for a tone or a file only. With neither this nor computerAudio set, the choice is an
    // input device; runShare tells the three apart that way.
    std::unique_ptr<Source> source;
    std::string label;
    bool computerAudio = false;
    std::string inputDevice;
    std::size_t inputChannels = 0;
    std::uint8_t inputLayout = 0;
    // For computer audio this is only a starting value, replaced through relabelRing when the
    // capture reports the output's rate.
    double rate = audio::kStreamRate;
};

// Turns the options into one source, or gives nullopt with a sentence in *error. Nothing is opened
// here except a WAV file, which is read whole; devices are first touched in runShare.
std::optional<SourceChoice> chooseSource(const Arguments& a, std::string* error) {
    const int given = a.has("tone") + a.has("wav") + a.has("input") + a.has("system");
    if (given > 1) {
        *error = "give only one of --tone, --wav, --input and --system";
        return std::nullopt;
    }
    double rate = audio::kStreamRate;
    if (a.has("rate")) {
        const auto r = parseInteger(a.get("rate"), 8000, 384000);
        if (!r) {
            *error = "--rate must be a whole number of hertz from 8000 to 384000";
            return std::nullopt;
        }
        rate = static_cast<double>(*r);
    }
    // Checked before the source is looked at, so an unknown layout is refused even with --wav or
    // --system, which take their channel count from elsewhere.
    const std::string layoutName = a.get("layout", "stereo");
    const auto layoutChannels = channelsForLayoutName(layoutName);
    if (!layoutChannels) {
        *error = "unknown layout " + layoutName + " (mono, stereo, 5.1, 7.1, 5.1.4, 7.1.2 or 7.1.4)";
        return std::nullopt;
    }

    if (a.has("wav")) {
        auto wav = audio::readWavFile(a.get("wav"), error);
        if (!wav) return std::nullopt;
        // The file's own channel count decides, not --layout. The name matters because 10 channels
        // fit both 5.1.4 (5+1+4) and 7.1.2 (7+1+2).
        const auto code = layoutForChannels(wav->channels, layoutName == "7.1.2");
        if (!code) {
            *error =
                "the WAV file has " + std::to_string(wav->channels) + " channels; 1, 2, 6, 8, 10 or 12 can be shared";
            return std::nullopt;
        }
        SourceChoice c;
        c.label = std::filesystem::path(a.get("wav")).stem().string();
        c.source = std::make_unique<WavSource>(std::move(*wav), *code);
        // Read from the new source because *wav has been moved from. The file's rate replaces
        // whatever --rate said.
        c.rate = c.source->sampleRate();
        return c;
    }
    if (a.has("system")) {
        // Stereo at the output's own rate, known once the capture runs.
        SourceChoice c;
        c.label = "Computer audio";
        c.computerAudio = true;
        return c;
    }
    // A mono layout is shared as stereo with equal sides, like a mono track.
    const std::size_t channels = *layoutChannels == 1 ? 2 : *layoutChannels;
    if (a.has("input")) {
        SourceChoice c;
        c.label = c.inputDevice = a.get("input");
        if (c.inputDevice.empty()) {
            *error = "--input takes a device name (--input list shows them)";
            return std::nullopt;
        }
        c.inputChannels = channels;
        // Dereferenced without a test: this relies on layoutForChannels having a code for each
        // count that a layout name can give, once mono has become 2.
        c.inputLayout = *layoutForChannels(channels, layoutName == "7.1.2");
        c.rate = rate;
        return c;
    }
    // The tone is also the fallback when no source option is given.
    double hz = 440.0;
    if (a.has("tone")) {
        const auto h = parsePositiveNumber(a.get("tone"));
        // A tone at or above half the rate would fold back to a lower pitch. With --rate 8000,
        // 3999 is accepted and 4000 is refused.
        if (!h || *h >= rate / 2) {
            *error = "--tone must be a frequency in hertz below half the rate";
            return std::nullopt;
        }
        hz = *h;
    }
    SourceChoice c;
    c.label = "Tone";
    c.rate = rate;
    c.source = std::make_unique<ToneSource>(hz, rate, channels, *layoutForChannels(channels, layoutName == "7.1.2"));
    return c;
}

// Prints the events of one stats snapshot compared with the previous one.
class EventPrinter {
public:
    // Keeps what was last printed, so that update() can be called with every snapshot and repeats
    // nothing. It belongs to the main loop's thread and has no lock.
    explicit EventPrinter(bool drawQrCodes) : drawQr_(drawQrCodes) {}

    void update(const server::ServerStats& s) {
        if (s.port != 0 && s.port != port_) say("port: " + std::to_string(s.port));
        port_ = s.port;
        // A link is shown once the listener is ready: without a port it would lead nowhere.
        if (s.invite.open && s.port != 0 &&
            (s.invite.uri != invite_.uri || s.invite.code != invite_.code || !invite_.open)) {
            // Also reached when the link or the code changes while pairing stays open, so a
            // renewed invitation is printed again.
            say("pairing link: " + s.invite.uri);
            say("pairing code: " + s.invite.code);
            say("verification code: " + s.invite.sas);
            if (drawQr_) std::fputs(drawQr(s.invite.uri).c_str(), stdout), std::fflush(stdout);
            // Remembered only once printed: an invitation that opens while the port is still 0
            // keeps differing from invite_, and a later update shows it. If it closes before that,
            // no closing line is printed either.
            invite_ = s.invite;
        } else if (!s.invite.open && invite_.open) {
            say("pairing closed");
            invite_ = s.invite;
        }
        for (const auto& p : s.pending)
            if (p.id > lastApproval_)
                say("approval " + std::to_string(p.id) + ": " + jsonString(base::displayName(p.name)) +
                    " wants to pair; verification code " + s.invite.sas);
        // The mark is raised in a second loop, after all the printing, so the order of the ids
        // does not matter. With a mark of 4 and requests 7 and 5, both are printed; raising it
        // inside the first loop would have hidden 5.
        for (const auto& p : s.pending) lastApproval_ = std::max(lastApproval_, p.id);
        pending_ = s.pending;
    }

    // The oldest waiting request, if any.
    std::optional<std::uint64_t> oldestPending() const {
        if (pending_.empty()) return std::nullopt;
        // Relies on the server listing its requests oldest first.
        return pending_.front().id;
    }

private:
    bool drawQr_;
    std::uint16_t port_ = 0;
    server::PairingInvite invite_;
    std::vector<server::PendingApproval> pending_;
    std::uint64_t lastApproval_ = 0;
};

// Runs one stdin command. Returns false for `quit`.
bool runCommand(const std::string& line, server::StreamServer& server, const EventPrinter& events) {
    // Only the first space splits the line: "approve 7" gives the word "approve" and the rest "7".
    // Without a space, substr(0, npos) takes the whole line as the word.
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "quit") return false;
    if (word == "pair") {
        server.openPairing();
    } else if (word == "close") {
        server.closePairing();
    } else if (word == "y" || word == "n") {
        // Answers the oldest request in the last snapshot that was printed from, so the user
        // answers something already shown on the screen.
        if (const auto id = events.oldestPending()) server.answerPairing(*id, word == "y");
        else std::fprintf(stderr, "tidewarden share: no request is waiting for approval\n");
    } else if (word == "approve" || word == "deny") {
        // The lower bound of 1 keeps negative numbers out, so the cast to unsigned preserves the
        // value.
        if (const auto id = parseInteger(rest, 1, 1LL << 53))
            server.answerPairing(static_cast<std::uint64_t>(*id), word == "approve");
        else std::fprintf(stderr, "tidewarden share: %s takes an approval number\n", word.c_str());
    } else if (word == "forget") {
        std::array<std::uint8_t, 16> id{};
        // The length is tested first because 16 bytes need exactly 32 digits; a shorter id would
        // leave part of the array at zero.
        if (rest.size() == 32 && security::fromHex(rest, id.data(), id.size())) server.forgetDevice(id);
        else std::fprintf(stderr, "tidewarden share: forget takes a device id of 32 hex digits\n");
    } else if (word == "devices") {
        for (const auto& d : server.pairedDevices())
            say("device: " + security::toHex(d.id.data(), d.id.size()) + " " + jsonString(base::displayName(d.name)) +
                " " + std::to_string(d.pairedAt));
    } else if (word == "stats") {
        say("stats: " + statsToJson(server.stats()));
    } else if (!word.empty()) {
        std::fprintf(stderr,
                     "tidewarden share: unknown command %s (pair, close, y, n, approve ID, deny ID, forget HEXID, "
                     "devices, stats, quit)\n",
                     word.c_str());
    }
    return true;
}

// On the capture thread: the computer's audio goes into the ring as a host's stereo block would.
void writeComputerAudio(void* ring, const float* left, const float* right, int numFrames) {
    // `ring` is the context pointer that runShare hands to the capture, so this cast and the one
    // in relabelRing must match the type passed there.
    const float* const channels[2] = {left, right};
    audio::pushPlanar(*static_cast<audio::AudioRing*>(ring), channels, 2, static_cast<std::size_t>(numFrames));
}

// On the capture thread, before the first block at a new rate: the ring (the capture is its one
// format writer) is relabelled before a sample of the new rate reaches it, so the server never
// reads one at the old rate.
void relabelRing(void* ring, double rate) { static_cast<audio::AudioRing*>(ring)->setSampleRate(rate); }

// The computer-audio capture's first answer (recording, no output, or no sound server), waited
// for a little longer than a connection attempt may take.
audio::ComputerAudioCapture::Status firstAnswer(const audio::ComputerAudioCapture& capture) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(audio::kSoundServerPatienceMs + 1000);
    auto status = capture.status();
    // Polls every 10 ms. If the deadline passes first, the status returned is still `connecting`,
    // which runShare treats as a failure.
    while (status.state == audio::ComputerAudioCapture::State::connecting &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = capture.status();
    }
    return status;
}

// One log line for what the capture does now; the output's name is the sound server's text.
void logCapture(const audio::ComputerAudioCapture::Status& status) {
    using State = audio::ComputerAudioCapture::State;
    // A status of `connecting` logs nothing.
    if (status.state == State::recording)
        std::fprintf(stderr, "computer audio: now recording %s\n", base::printableText(status.output).c_str());
    else if (status.state == State::noOutput || status.state == State::refused)
        std::fprintf(stderr, "computer audio: sending silence: %s\n", status.error.c_str());
    else if (status.state == State::failed) std::fprintf(stderr, "computer audio: %s\n", status.error.c_str());
}

}  // namespace

// Sets everything up in a fixed order (options, ring, writer, server), then loops until told to
// stop. Returns 0 after a normal end and 1 after a failure. The early returns need no clean-up of
// their own, since the local objects are destroyed in reverse order.
int runShare(const std::vector<std::string>& args) {
    if (printedHelp(args, kUsage)) return 0;
    std::string error;
    const auto parsed = parseArguments(args,
                                       {{"tone", true},
                                        {"wav", true},
                                        {"input", true},
                                        {"system", false},
                                        {"rate", true},
                                        {"layout", true},
                                        {"name", true},
                                        {"port", true},
                                        {"store", true},
                                        {"no-advertise", false},
                                        {"pair", false}},
                                       &error);
    if (!parsed) return failWith(error);
    // Handled before a source is chosen, so `list` is never taken as a device name.
    if (parsed->get("input") == "list") {
        const auto inputs = listInputSources(&error);
        if (!inputs) return failWith(error);
        for (const auto& input : *inputs) say("input: " + input.name + " " + jsonString(input.description));
        return 0;
    }
    auto choice = chooseSource(*parsed, &error);
    if (!choice) return failWith(error);

    server::ServerConfig config;
    // Only the default name is cut to 60 characters; one given with --name is used as it is.
    config.name = parsed->has("name") ? parsed->get("name")
                                      : base::truncateCharacters(choice->label + " \u00b7 " + base::computerName(), 60);
    if (config.name.empty()) return failWith("--name must not be empty");
    if (parsed->has("port")) {
        const auto port = parseInteger(parsed->get("port"), 0, 65535);
        if (!port) return failWith("--port must be a whole number from 0 to 65535");
        config.port = static_cast<std::uint16_t>(*port);
    } else {
        // Derived from the final name, so without --name it also depends on the source's label and
        // the computer's name.
        config.port = server::stablePortForName(config.name);
    }
    config.advertise = !parsed->has("no-advertise");
    config.storePath = parsed->get("store");

    installStopSignals();
    // Declared before the writers and the server, which use it by reference or pointer, so it is
    // destroyed after them on every way out.
    audio::AudioRing ring;
    ring.setSampleRate(choice->rate);  // the server converts from the ring's rate
    std::unique_ptr<PacedProducer> producer;
    std::unique_ptr<InputCapture> capture;
    std::unique_ptr<audio::ComputerAudioCapture> computerAudio;
    audio::ComputerAudioCapture::Status captureStatus;
    InputCapture::Status inputStatus;
    if (choice->source) {
        // The source moves into the producer and choice->source is null from here on; later code
        // tests `producer`, `capture` and `computerAudio` instead.
        producer = std::make_unique<PacedProducer>(ring, std::move(choice->source));
        producer->start();
    } else if (choice->computerAudio) {
        // Set before the capture starts, because from then on the capture's thread is the one that
        // changes the ring's format.
        ring.setFormat(2, 2);
        audio::ComputerAudioCapture::Options options;
        options.onRate = relabelRing;
        options.rateContext = &ring;
        computerAudio = std::make_unique<audio::ComputerAudioCapture>(writeComputerAudio, &ring, options);
        if (!computerAudio->start(error)) return failWith(error);
        // No sound server is an error; no output yet is not (silence until there is one).
        captureStatus = firstAnswer(*computerAudio);
        if (captureStatus.state != audio::ComputerAudioCapture::State::recording &&
            captureStatus.state != audio::ComputerAudioCapture::State::noOutput)
            return failWith(captureStatus.error.empty() ? "no sound server answers" : captureStatus.error);
        logCapture(captureStatus);
    } else {
        capture = InputCapture::open(ring, choice->inputDevice, static_cast<std::uint32_t>(choice->rate),
                                     choice->inputChannels, choice->inputLayout, &error);
        if (!capture) return failWith(error);
        capture->start();
    }
    auto server = std::make_unique<server::StreamServer>(ring, config);
    server->setLogHandler([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (!server->start()) {
        const auto stats = server->stats();
        return failWith("the server did not start" + (stats.error.empty() ? std::string() : ": " + stats.error));
    }
    if (parsed->has("pair")) server->openPairing();

    StdinLines input;
    // The QR code is drawn only when stdout is a terminal; a pipe or a file gets just the text
    // lines.
    EventPrinter events(isatty(STDOUT_FILENO) != 0);
    int status = 0;
    for (;;) {
        // One snapshot serves both the printing and the failure test, so the last events still
        // come out before the loop ends.
        const auto stats = server->stats();
        events.update(stats);
        if (stats.state == server::ServerState::failed) {
            std::fprintf(stderr, "tidewarden share: the server failed: %s\n", stats.error.c_str());
            status = 1;
            break;
        }
        if (capture) {
            // A named input is that input or silence, never another: gone and back, each said once.
            const auto latest = capture->status();
            if (latest.recording != inputStatus.recording) {
                const auto name = base::printableText(choice->inputDevice);
                if (latest.recording) std::fprintf(stderr, "input %s: back; recording it again\n", name.c_str());
                else std::fprintf(stderr, "input %s: gone; sending silence until it is back\n", name.c_str());
            }
            inputStatus = latest;
        }
        if (computerAudio) {
            // The capture follows the default output by itself: each switch is logged, and the
            // server converts from the new output's rate when it differs (a new epoch: the
            // capture relabels the ring itself, before the first block at that rate).
            const auto latest = computerAudio->status();
            // Compares the count of changes rather than the state: a switch from one output to
            // another can be `recording` both times and must still be logged. Several switches
            // within one turn give a single line, for the latest.
            if (latest.changes != captureStatus.changes) logCapture(latest);
            captureStatus = latest;
            if (latest.state == audio::ComputerAudioCapture::State::failed || !computerAudio->isRunning()) {
                std::fprintf(stderr, "tidewarden share: the computer's audio stopped arriving from the sound server\n");
                status = 1;
                break;
            }
        }
        if (stopRequested()) break;
        bool quit = false;
        // Lines that arrived together with `quit` are all run, even those after it, before the
        // loop ends.
        for (const auto& line : input.take())
            if (!runCommand(line, *server, events)) quit = true;
        if (quit) break;
        // This pause bounds how late a command, a stop signal or a change in the stats is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The reader goes before the writer, so the server is gone while the ring is still being fed.
    // Just one of the three writers below exists.
    server->stop();  // every phone gets Stop (reason 1)
    server.reset();
    if (producer) producer->stop();
    if (capture) capture->stop();
    if (computerAudio) computerAudio->stop();
    return status;
}

}  // namespace tidewarden::cli
