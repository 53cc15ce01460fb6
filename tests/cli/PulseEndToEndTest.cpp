// The sound-device options against a private PulseAudio (scripts/pulse-test-server), and once more
// against PipeWire's PulseAudio server (scripts/pipewire-test-server), as Debian's desktops run: what
// `listen --play` plays reaches the null sink, whose monitor source `parec` records; what is played
// into the null sink reaches a listener through `share --input` on the sink's monitor, and through
// `share --system` (the computer's audio: the default output's monitor).

#include "base/ComputerName.h"
#include "audio/WavFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PulseTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <regex>
#include <thread>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = TIDEWARDEN_PROGRAM;
const std::string kParec = "/usr/bin/parec";
const std::string kMonitor = "tidewarden_test.monitor";
constexpr auto kStartup = 20s;
constexpr auto kFinish = 30s;

// Loud frames of the first channel: the tone's samples away from its zero crossings (a second of
// a sine has about 48000 * 0.87 frames above a tenth of its amplitude), and their RMS.
struct Loudness {
    std::size_t frames = 0;
    double rms = 0;
};
Loudness loudness(const std::vector<float>& interleavedStereo, float amplitude) {
    Loudness l;
    double sumSquares = 0;
    for (std::size_t f = 0; f + 1 < interleavedStereo.size(); f += 2) {
        if (std::fabs(interleavedStereo[f]) <= amplitude / 10) continue;
        ++l.frames;
        sumSquares += static_cast<double>(interleavedStereo[f]) * interleavedStereo[f];
    }
    l.rms = l.frames == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(l.frames));
    return l;
}

class PulseEndToEnd : public ::testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override {
        env = {tidewarden::test::configHomeVariable(path("config"))};
        pulse = std::make_unique<PulseTestServer>(folder, GetParam());
    }
    void TearDown() override {
        if (sender) sender->stop(5s);
        pulse.reset();
    }

    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Starts the private server; every client of this process (and its children) is pointed at it.
    bool startServer(std::string* why) { return pulse->start(why); }

    // Starts a sender with pairing open (named "Test Desk" unless the arguments name it); its
    // pairing link, or empty when none came.
    std::string startSender(const std::vector<std::string>& sourceArgs, bool named = true) {
        std::vector<std::string> args{"share",   "--no-advertise",    "--port", "0", "--pair",
                                      "--store", path("sender-store")};
        if (named) args.insert(args.end(), {"--name", "Test Desk"});
        args.insert(args.end(), sourceArgs.begin(), sourceArgs.end());
        sender = std::make_unique<ChildProcess>(kProgram, args, env);
        const auto link = sender->started() ? sender->waitForLine("pairing link: ", kStartup) : std::nullopt;
        return link ? *link : std::string();
    }

    // A listener paired by `link` recording `seconds` into heard.wav; null (the failure reported)
    // unless its stream began.
    std::unique_ptr<ChildProcess> startListener(const std::string& link, int seconds) {
        auto listener = std::make_unique<ChildProcess>(
            kProgram,
            std::vector<std::string>{"listen", "--store", path("receiver-store"), "--name", "Test Receiver", "--link",
                                     link, "--host", "127.0.0.1", "--out", path("heard.wav"), "--seconds",
                                     std::to_string(seconds)},
            env);
        const bool began = listener->started() && listener->waitForLine("format: ", kStartup).has_value();
        EXPECT_TRUE(began) << listener->errors();
        return began ? std::move(listener) : nullptr;
    }

    // Shares with sourceArgs, plays ten seconds of a 440 Hz tone into the null sink (more than the
    // test runs), and checks that a listener records two seconds of it; the listener's stdout.
    // The sender records first: a sink that nothing records yet may take on the player's rate.
    std::string hearTheSinksTone(const std::vector<std::string>& sourceArgs, bool named) {
        const auto link = startSender(sourceArgs, named);
        EXPECT_FALSE(link.empty()) << sender->errors();
        if (link.empty()) return {};
        constexpr float kAmplitude = 0.5f;
        const auto player = playTone(path("tone.raw"), {440.0, kAmplitude}, {440.0, kAmplitude}, 10);
        EXPECT_TRUE(player->started());
        const auto listened =
            runToEnd(kProgram,
                     {"listen", "--store", path("receiver-store"), "--name", "Test Receiver", "--link", link, "--host",
                      "127.0.0.1", "--out", path("heard.wav"), "--seconds", "2"},
                     kFinish, env);
        EXPECT_EQ(listened.status, 0) << listened.err;
        // Two seconds of packets, none lost unannounced: on a busy machine (the sanitizer builds)
        // the computer may skip packets for a listener that fell 200 ms behind, and then says so.
        const bool announced = listened.out.find("status: dropped\n") != std::string::npos;
        const std::string received =
            announced ? "received: 200 packets, 96000 frames, " : "received: 200 packets, 96000 frames, 0 gaps";
        EXPECT_NE(listened.out.find(received), std::string::npos) << listened.out;

        std::string error;
        const auto heard = audio::readWavFile(path("heard.wav"), &error);
        EXPECT_TRUE(heard) << error;
        if (!heard) return listened.out;
        EXPECT_EQ(heard->channels, 2u);
        // The sink may start late (silence first), so half of the two seconds must carry the tone.
        const auto loud = loudness(heard->samples, kAmplitude);
        EXPECT_GT(loud.frames, 48000u) << "less than a second of the tone reached the listener";
        EXPECT_NEAR(loud.rms, kAmplitude / std::sqrt(2.0), 0.1) << "the captured level differs from the tone's";
        EXPECT_NEAR(measureTone(heard->samples.data(), heard->samples.size() / 2, 2, heard->sampleRate).hz, 440.0, 4.4)
            << "the tone arrived at another pitch";
        return listened.out;
    }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> sender;
    std::unique_ptr<PulseTestServer> pulse;
};

void writeTone(const std::string& file, float amplitude, double hz) {
    audio::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(file, 48000, 2, audio::WavWriter::Format::Float32, &error)) << error;
    std::vector<float> samples(48000 * 2);  // one second loops without a seam at 440 Hz
    for (std::size_t f = 0; f < samples.size() / 2; ++f)
        samples[2 * f] = samples[2 * f + 1] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0));
    ASSERT_TRUE(writer.writeFloat(samples.data(), samples.size() / 2));
    ASSERT_TRUE(writer.finish(&error)) << error;
}

TEST_P(PulseEndToEnd, WithoutASoundServerPlayFailsWithOneSentence) {
    const ScopedEnv noServer("PULSE_SERVER", ("unix:" + path("no-server-here")).c_str());
    const auto r = runToEnd(kProgram,
                            {"listen", "--play", "--host", "127.0.0.1", "--port", "9", "--code", "123456", "--store",
                             path("receiver-store")},
                            kFinish, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tidewarden listen: no sound server answers for playback", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_P(PulseEndToEnd, ReceivedToneIsPlayedOnTheDefaultOutput) {
    if (!fs::exists(kParec)) GTEST_SKIP() << "parec is not installed";
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private sound server could not start here: " << why;

    // Recording starts first: a fresh stream on the null sink waits up to a second or two before it
    // runs. Small record fragments, so stopping parec loses at most a few milliseconds.
    ChildProcess recorder(kParec, {"--device=" + kMonitor, "--format=float32le", "--rate=48000", "--channels=2",
                                   "--raw", "--latency-msec=20", path("monitor.raw")});
    ASSERT_TRUE(recorder.started());

    constexpr float kAmplitude = 0.5f;
    ASSERT_NO_FATAL_FAILURE(writeTone(path("tone.wav"), kAmplitude, 440.0));
    const auto link = startSender({"--wav", path("tone.wav")});
    ASSERT_FALSE(link.empty()) << sender->errors();

    const auto listened = runToEnd(kProgram,
                                   {"listen", "--store", path("receiver-store"), "--name", "Test Receiver", "--link",
                                    link, "--host", "127.0.0.1", "--play", "--latency", "80", "--seconds", "3"},
                                   kFinish, env);
    ASSERT_EQ(listened.status, 0) << listened.err;
    EXPECT_NE(listened.out.find("received: 300 packets, 144000 frames"), std::string::npos) << listened.out;
    // The player reports how its buffer fared (a busy machine may starve it, so no count is
    // required here) and, as the computer's clock was known after its first Ping, how it kept to
    // the schedule.
    EXPECT_TRUE(
        std::regex_search(listened.out, std::regex("\nplayed: \\d+ underruns, \\d+ overruns, clock drift [+-]\\d+ ppm, "
                                                   "offset -?\\d+ us, rtt \\d+ us, schedule error up to \\d+ us\n")))
        << listened.out;
    // The receiver drains its stream before it exits, so the sink has played everything by now.
    recorder.stop(5s);

    std::ifstream in(path("monitor.raw"), std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ASSERT_GT(samples.size(), 0u) << recorder.errors();

    // The null sink's slow start costs up to about a second and a half of the three (the player
    // drops the oldest audio meanwhile), so at least half a second must come through; a player
    // that plays nothing or noise fails here.
    const auto loud = loudness(samples, kAmplitude);
    EXPECT_GT(loud.frames, 24000u) << "less than half a second of the tone reached the output";
    EXPECT_NEAR(loud.rms, kAmplitude / std::sqrt(2.0), 0.1) << "the played level differs from the tone's";
    // Through the player's variable-ratio resampling the pitch stays (0.1 % at most: 0.44 Hz).
    EXPECT_NEAR(measureTone(samples.data(), samples.size() / 2, 2, 48000).hz, 440.0, 1.0)
        << "the tone was played off pitch";
}

TEST_P(PulseEndToEnd, InputListNamesTheSourcesAndAnUnknownInputFailsWithOneSentence) {
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    const auto list = runToEnd(kProgram, {"share", "--input", "list"}, kFinish, env);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("input: " + kMonitor + " \""), std::string::npos) << list.out;

    const auto unknown = runToEnd(
        kProgram,
        {"share", "--input", "no-such-input", "--no-advertise", "--port", "0", "--store", path("sender-store")},
        kFinish, env);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("tidewarden share: the audio input no-such-input cannot be opened", 0), 0u)
        << unknown.err;
    EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1) << unknown.err;
}

TEST_P(PulseEndToEnd, ToneOnTheSinkReachesAListenerThroughItsMonitorInput) {
    if (!fs::exists(kPacat)) GTEST_SKIP() << "pacat is not installed";
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    ASSERT_NO_FATAL_FAILURE(hearTheSinksTone({"--input", kMonitor}, true));
}

// What a listener heard, in windows of 100 ms of the left side: each window's tone by its zero
// crossings, or silence.
std::vector<double> windowTones(const audio::WavData& heard) {
    const std::size_t window = static_cast<std::size_t>(heard.sampleRate / 10);
    std::vector<double> tones;
    for (std::size_t start = 0; start + window <= heard.frames(); start += window) {
        double squares = 0;
        std::size_t crossings = 0;
        for (std::size_t f = start; f < start + window; ++f) {
            const float x = heard.samples[f * heard.channels];
            squares += static_cast<double>(x) * x;
            if (f > start && (heard.samples[(f - 1) * heard.channels] < 0) != (x < 0)) ++crossings;
        }
        const bool silent = std::sqrt(squares / static_cast<double>(window)) < 0.01;
        tones.push_back(silent ? 0.0 : static_cast<double>(crossings) * 5.0);  // crossings / 2 per 0.1 s
    }
    return tones;
}

std::size_t windowsNear(const std::vector<double>& tones, double hz) {
    return static_cast<std::size_t>(
        std::count_if(tones.begin(), tones.end(), [hz](double t) { return std::fabs(t - hz) < hz * 0.05; }));
}

std::string describeTones(const std::vector<double>& tones) {
    std::string text = "\nwindows of 100 ms (Hz, 0 = silence):";
    for (const double t : tones) text += " " + std::to_string(static_cast<int>(t));
    return text;
}

// A named input is that input or nothing: an interface unplugged while it is shared leaves the
// phones with silence (and the sender says so), never the default input in its place, and the
// interface is recorded again once it is back.
TEST_P(PulseEndToEnd, ANamedInputThatGoesAwayIsSilenceUntilItIsBackNeverTheDefaultInput) {
    if (!fs::exists(kPacat) || !fs::exists(kPactl)) GTEST_SKIP() << "pacat and pactl are needed";
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    // The interface plays 440 Hz, the default input 1000 Hz: both null sinks fed by pacat.
    SoundScene scene(GetParam(), folder);
    scene.addOutput("tidewarden_usb", "Interface", 48000, 440.0);
    scene.addOutput("tidewarden_mic", "Microphone", 48000, 1000.0);
    scene.setDefaultSource("tidewarden_mic.monitor");
    const std::string input = "tidewarden_usb.monitor";

    const auto link = startSender({"--input", input});
    ASSERT_FALSE(link.empty()) << sender->errors();
    auto listener = startListener(link, 9);
    ASSERT_NE(listener, nullptr);
    std::this_thread::sleep_for(3000ms);

    scene.removeOutput("tidewarden_usb");
    const std::string gone = "input " + input + ": gone; sending silence until it is back\n";
    EXPECT_TRUE(sender->waitForError(gone, 5s)) << sender->errors();
    std::this_thread::sleep_for(2500ms);
    const auto pluggedIn = std::chrono::steady_clock::now();
    scene.addOutput("tidewarden_usb", "Interface", 48000, 440.0);
    EXPECT_TRUE(sender->waitForError("input " + input + ": back; recording it again\n", 5s)) << sender->errors();
    std::cout
        << "[ input    ] back after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pluggedIn).count()
        << " ms\n";

    ASSERT_EQ(listener->wait(kFinish), 0) << listener->errors();
    // Gone said once, and the sender kept running.
    const auto& err = sender->errors();
    std::size_t said = 0;
    for (auto at = err.find(gone); at != std::string::npos; at = err.find(gone, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << err;
    EXPECT_EQ(err.find("tidewarden share: "), std::string::npos) << err;
    EXPECT_NE(listener->output().find("status: silent\n"), std::string::npos) << listener->output();

    std::string error;
    const auto heard = audio::readWavFile(path("heard.wav"), &error);
    ASSERT_TRUE(heard) << error;
    const auto tones = windowTones(*heard);
    EXPECT_EQ(windowsNear(tones, 1000.0), 0u) << "the default input was shared" << describeTones(tones);
    // The interface before it went and after it came back, silence between.
    const auto firstSilent = std::find(tones.begin(), tones.end(), 0.0);
    EXPECT_GT(windowsNear({tones.begin(), firstSilent}, 440.0), 5u) << describeTones(tones);
    EXPECT_GT(std::count(tones.begin(), tones.end(), 0.0), 15) << describeTones(tones);
    const auto lastSilent = std::find(tones.rbegin(), tones.rend(), 0.0).base();
    EXPECT_GT(windowsNear({lastSilent, tones.end()}, 440.0), 5u)
        << "the interface was not recorded again" << describeTones(tones);
}

// The level of a tone of hz in `window` frames of the left side from `start` (Goertzel, Hann window).
double toneLevel(const audio::WavData& wav, std::size_t start, std::size_t window, double hz) {
    const double c = 2 * std::cos(2 * std::numbers::pi * hz / wav.sampleRate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < window; ++i) {
        const double h =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(window - 1));
        const double s0 = wav.samples[(start + i) * wav.channels] * h + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / (static_cast<double>(window) * 0.5);
}

// The rate travels with the samples: outputs at 44.1 and 48 kHz chosen in turn while computer audio
// is shared, and no stretch of what the listener hears was converted from the other output's rate
// (which would put each tone off pitch by the ratio of the rates until the rate caught up).
TEST_P(PulseEndToEnd, ComputerAudioKeepsItsPitchAcrossOutputsOfAnotherRate) {
    if (!fs::exists(kPacat) || !fs::exists(kPactl)) GTEST_SKIP() << "pacat and pactl are needed";
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    SoundScene scene(GetParam(), folder);
    constexpr double kSlowHz = 440, kFastHz = 660;
    scene.addOutput("tidewarden_slow", "Slow", 44100, kSlowHz);
    scene.addOutput("tidewarden_fast", "Fast", 48000, kFastHz);
    scene.setDefault("tidewarden_slow");

    const auto link = startSender({"--system"});
    ASSERT_FALSE(link.empty()) << sender->errors();
    auto listener = startListener(link, 9);
    ASSERT_NE(listener, nullptr);
    for (const char* output : {"tidewarden_fast", "tidewarden_slow", "tidewarden_fast", "tidewarden_slow"}) {
        std::this_thread::sleep_for(1500ms);
        scene.setDefault(output);
    }
    ASSERT_EQ(listener->wait(kFinish), 0) << listener->errors();

    std::string error;
    const auto heard = audio::readWavFile(path("heard.wav"), &error);
    ASSERT_TRUE(heard) << error;
    ASSERT_EQ(heard->sampleRate, 48000u);
    // Windows of 4096 frames, 1024 apart: a stretch of 20 ms at the wrong rate fills a quarter of one.
    constexpr std::size_t kWindow = 4096, kHop = 1024;
    const double slowAsFast = kSlowHz * 48000.0 / 44100.0, fastAsSlow = kFastHz * 44100.0 / 48000.0;
    std::size_t slow = 0, fast = 0;
    std::string offPitch;
    for (std::size_t start = 0; start + kWindow <= heard->frames(); start += kHop) {
        slow += toneLevel(*heard, start, kWindow, kSlowHz) > 0.2;
        fast += toneLevel(*heard, start, kWindow, kFastHz) > 0.2;
        const double wrongSlow = toneLevel(*heard, start, kWindow, slowAsFast);
        const double wrongFast = toneLevel(*heard, start, kWindow, fastAsSlow);
        // Audio read at the other output's rate carries one tone off pitch; the click of a switch
        // (the sound server's, a few milliseconds) spreads over both alike.
        const auto offPitchTone = [](double level, double other) { return level > 0.1 && level > 2 * other; };
        if (offPitchTone(wrongSlow, wrongFast) || offPitchTone(wrongFast, wrongSlow))
            offPitch += "\n  at " + std::to_string(start * 1000 / 48000) + " ms: " + std::to_string(slowAsFast) +
                        " Hz " + std::to_string(wrongSlow) + ", " + std::to_string(fastAsSlow) + " Hz " +
                        std::to_string(wrongFast);
    }
    EXPECT_TRUE(offPitch.empty()) << "audio converted from the other output's rate:" << offPitch;
    EXPECT_GT(slow, 20u) << "the 44.1 kHz output was not heard";
    EXPECT_GT(fast, 20u) << "the 48 kHz output was not heard";
    EXPECT_GE(std::count(listener->output().begin(), listener->output().end(), '\n'), 4) << listener->output();
}

TEST_P(PulseEndToEnd, ComputerAudioReachesAListenerAndItsEndStopsTheSender) {
    if (!fs::exists(kPacat)) GTEST_SKIP() << "pacat is not installed";
    std::string why;
    // The output at 44.1 kHz: the sender must tell the server the capture's own rate, or the
    // listener hears the tone off pitch (and with gaps).
    if (!pulse->start(&why, 44100)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    // No --name: the source's default name carries the computer audio's label.
    const auto out = hearTheSinksTone({"--system"}, false);
    const std::string name = base::truncateCharacters("Computer audio \u00b7 " + base::computerName(), 60);
    EXPECT_NE(out.find("paired: \"" + name + "\""), std::string::npos) << out;

    // The sound server going away ends the capture, and with it the sender.
    pulse->stop();
    const auto status = sender->wait(kFinish);
    EXPECT_EQ(status, 1);
    const std::string sentence = "tidewarden share: the computer's audio stopped arriving from the sound server\n";
    EXPECT_NE(sender->errors().find(sentence), std::string::npos) << sender->errors();
    const auto& err = sender->errors();
    std::size_t ours = 0;
    for (auto at = err.find("tidewarden share: "); at != std::string::npos; at = err.find("tidewarden share: ", at + 1))
        ++ours;
    EXPECT_EQ(ours, 1u) << err;
    sender.reset();
}

TEST_P(PulseEndToEnd, ComputerAudioWithoutASoundServerFailsWithOneSentence) {
    const ScopedEnv noServer("PULSE_SERVER", ("unix:" + path("no-server-here")).c_str());
    const auto r =
        runToEnd(kProgram, {"share", "--system", "--no-advertise", "--port", "0", "--store", path("sender-store")},
                 kFinish, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tidewarden share: Connecting to the sound server failed (", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(SoundServers, PulseEndToEnd,
                         ::testing::Values(SoundServerKind::pulseAudio, SoundServerKind::pipeWire),
                         [](const ::testing::TestParamInfo<SoundServerKind>& kind) {
                             return kind.param == SoundServerKind::pipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
}  // namespace tidewarden::test
