// The sound-device options against a private PulseAudio (scripts/pulse-test-server), and once more
// against PipeWire's PulseAudio server (scripts/pipewire-test-server), as Debian's desktops run: what
// `listen --play` plays reaches the null sink, whose monitor source `parec` records; what is played
// into the null sink reaches a listener through `share --input` on the sink's monitor, and through
// `share --system` (the computer's audio: the default output's monitor).

#include "base/ComputerName.h"
#include "cli/WavFile.h"
#include "tests/cli/ChildProcess.h"
#include "tests/cli/PulseTestServer.h"
#include "tests/support/TempDir.h"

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
        std::vector<std::string> args{"share", "--no-advertise", "--port", "0", "--pair", "--store", path("sender-store")};
        if (named) args.insert(args.end(), {"--name", "Test Desk"});
        args.insert(args.end(), sourceArgs.begin(), sourceArgs.end());
        sender = std::make_unique<ChildProcess>(kProgram, args, env);
        const auto link = sender->started() ? sender->waitForLine("pairing link: ", kStartup) : std::nullopt;
        return link ? *link : std::string();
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
        const auto listened = runToEnd(kProgram,
                                       {"listen", "--store", path("receiver-store"), "--name", "Test Receiver", "--link",
                                        link, "--host", "127.0.0.1", "--out", path("heard.wav"), "--seconds", "2"},
                                       kFinish, env);
        EXPECT_EQ(listened.status, 0) << listened.err;
        // Two seconds of packets, none lost unannounced: on a busy machine (the sanitizer builds)
        // the computer may skip packets for a listener that fell 200 ms behind, and then says so.
        const bool announced = listened.out.find("status: dropped\n") != std::string::npos;
        const std::string received =
            announced ? "received: 200 packets, 96000 frames, " : "received: 200 packets, 96000 frames, 0 gaps";
        EXPECT_NE(listened.out.find(received), std::string::npos) << listened.out;

        std::string error;
        const auto heard = cli::readWavFile(path("heard.wav"), &error);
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
    cli::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(file, 48000, 2, cli::WavWriter::Format::Float32, &error)) << error;
    std::vector<float> samples(48000 * 2);  // one second loops without a seam at 440 Hz
    for (std::size_t f = 0; f < samples.size() / 2; ++f)
        samples[2 * f] = samples[2 * f + 1] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0));
    ASSERT_TRUE(writer.writeFloat(samples.data(), samples.size() / 2));
    ASSERT_TRUE(writer.finish(&error)) << error;
}

TEST_P(PulseEndToEnd, WithoutASoundServerPlayFailsWithOneSentence) {
    ::setenv("PULSE_SERVER", ("unix:" + path("no-server-here")).c_str(), 1);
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
    ChildProcess recorder(kParec, {"--device=" + kMonitor, "--format=float32le", "--rate=48000",
                                   "--channels=2", "--raw", "--latency-msec=20", path("monitor.raw")});
    ASSERT_TRUE(recorder.started());

    constexpr float kAmplitude = 0.5f;
    ASSERT_NO_FATAL_FAILURE(writeTone(path("tone.wav"), kAmplitude, 440.0));
    const auto link = startSender({"--wav", path("tone.wav")});
    ASSERT_FALSE(link.empty()) << sender->errors();


    const auto listened = runToEnd(kProgram,
                                   {"listen", "--store", path("receiver-store"), "--name", "Test Receiver", "--link", link,
                                    "--host", "127.0.0.1", "--play", "--latency", "80", "--seconds", "3"},
                                   kFinish, env);
    ASSERT_EQ(listened.status, 0) << listened.err;
    EXPECT_NE(listened.out.find("received: 300 packets, 144000 frames"), std::string::npos) << listened.out;
    // The player reports how its buffer fared (a busy machine may starve it, so no count is
    // required here) and, as the computer's clock was known after its first Ping, how it kept to
    // the schedule.
    EXPECT_TRUE(std::regex_search(listened.out, std::regex("\nplayed: \\d+ underruns, \\d+ overruns, clock drift [+-]\\d+ ppm, "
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
    EXPECT_NEAR(measureTone(samples.data(), samples.size() / 2, 2, 48000).hz, 440.0, 1.0) << "the tone was played off pitch";
}

TEST_P(PulseEndToEnd, InputListNamesTheSourcesAndAnUnknownInputFailsWithOneSentence) {
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    const auto list = runToEnd(kProgram, {"share", "--input", "list"}, kFinish, env);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("input: " + kMonitor + " \""), std::string::npos) << list.out;

    const auto unknown = runToEnd(kProgram, {"share", "--input", "no-such-input", "--no-advertise", "--port", "0", "--store",
                                             path("sender-store")},
                                  kFinish, env);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("tidewarden share: the audio input no-such-input cannot be opened", 0), 0u) << unknown.err;
    EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1) << unknown.err;
}

TEST_P(PulseEndToEnd, ToneOnTheSinkReachesAListenerThroughItsMonitorInput) {
    if (!fs::exists(kPacat)) GTEST_SKIP() << "pacat is not installed";
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    ASSERT_NO_FATAL_FAILURE(hearTheSinksTone({"--input", kMonitor}, true));
}

TEST_P(PulseEndToEnd, ComputerAudioReachesAListenerAndItsEndStopsTheSender) {
    if (!fs::exists(kPacat)) GTEST_SKIP() << "pacat is not installed";
    std::string why;
    // The output at 44.1 kHz: the sender must tell the server the capture's own rate, or the
    // listener hears the tone off pitch (and with gaps).
    if (!pulse->start(&why, 44100)) GTEST_SKIP() << "a private sound server could not start here: " << why;
    // No --name: the source's default name carries the computer audio's label.
    const auto out = hearTheSinksTone({"--system"}, false);
    const std::string name = truncateCharacters("Computer audio \u00b7 " + computerName(), 60);
    EXPECT_NE(out.find("paired: \"" + name + "\""), std::string::npos) << out;

    // The sound server going away ends the capture, and with it the sender.
    pulse->stop();
    const auto status = sender->wait(kFinish);
    EXPECT_EQ(status, 1);
    const std::string sentence = "tidewarden share: the computer's audio stopped arriving from the sound server\n";
    EXPECT_NE(sender->errors().find(sentence), std::string::npos) << sender->errors();
    const auto& err = sender->errors();
    std::size_t ours = 0;
    for (auto at = err.find("tidewarden share: "); at != std::string::npos; at = err.find("tidewarden share: ", at + 1)) ++ours;
    EXPECT_EQ(ours, 1u) << err;
    sender.reset();
}

TEST_P(PulseEndToEnd, ComputerAudioWithoutASoundServerFailsWithOneSentence) {
    ::setenv("PULSE_SERVER", ("unix:" + path("no-server-here")).c_str(), 1);
    const auto r = runToEnd(kProgram, {"share", "--system", "--no-advertise", "--port", "0", "--store", path("sender-store")},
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
