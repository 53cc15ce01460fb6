// `tidewarden listen --play` against a private PulseAudio (scripts/pulse-test-server): what the
// receiver plays reaches the null sink, whose monitor source `parec` records.

#include "cli/WavFile.h"
#include "tests/cli/ChildProcess.h"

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

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = TIDEWARDEN_PROGRAM;
const std::string kParec = "/usr/bin/parec";
constexpr auto kStartup = 20s;
constexpr auto kFinish = 30s;

class PlaybackEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("tidewarden-playback-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        env = {"XDG_CONFIG_HOME=" + (folder / "config").string()};
    }
    void TearDown() override {
        if (sender) sender->stop(5s);
        if (serverStarted) runToEnd(script(), {"stop", (folder / "pulse-server").string()}, 10s);
        ::unsetenv("PULSE_SERVER");
        fs::remove_all(folder);
    }

    static std::string script() {
        const char* source = std::getenv("TIDEWARDEN_SOURCE_DIR");
        return std::string(source ? source : ".") + "/scripts/pulse-test-server";
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Starts the private server; every client of this process (and its children) is pointed at it.
    bool startServer(std::string* why) {
        const auto dir = folder / "pulse-server";
        const auto r = runToEnd(script(), {"start", dir.string()}, 15s);
        serverStarted = true;
        if (r.status != 0) {
            *why = r.err.empty() ? "the script did not finish" : r.err;
            return false;
        }
        ::setenv("PULSE_SERVER", ("unix:" + (dir / "pulse" / "native").string()).c_str(), 1);
        return true;
    }

    fs::path folder;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> sender;
    bool serverStarted = false;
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

TEST_F(PlaybackEndToEnd, WithoutASoundServerPlayFailsWithOneSentence) {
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

TEST_F(PlaybackEndToEnd, ReceivedToneIsPlayedOnTheDefaultOutput) {
    if (!fs::exists(kParec)) GTEST_SKIP() << "parec is not installed";
    std::string why;
    if (!startServer(&why)) GTEST_SKIP() << "a private PulseAudio could not start here: " << why;

    // Recording starts first: a fresh stream on the null sink waits up to a second or two before it
    // runs. Small record fragments, so stopping parec loses at most a few milliseconds.
    ChildProcess recorder(kParec, {"--device=tidewarden_test.monitor", "--format=float32le", "--rate=48000",
                                   "--channels=2", "--raw", "--latency-msec=20", path("monitor.raw")});
    ASSERT_TRUE(recorder.started());

    constexpr float kAmplitude = 0.5f;
    ASSERT_NO_FATAL_FAILURE(writeTone(path("tone.wav"), kAmplitude, 440.0));
    sender = std::make_unique<ChildProcess>(kProgram,
                                            std::vector<std::string>{"share", "--no-advertise", "--port", "0", "--pair",
                                                                     "--name", "Test Desk", "--store", path("sender-store"),
                                                                     "--wav", path("tone.wav")},
                                            env);
    ASSERT_TRUE(sender->started());
    const auto link = sender->waitForLine("pairing link: ", kStartup);
    ASSERT_TRUE(link) << sender->errors();


    const auto listened = runToEnd(kProgram,
                                   {"listen", "--store", path("receiver-store"), "--name", "Test Receiver", "--link", *link,
                                    "--host", "127.0.0.1", "--play", "--seconds", "3"},
                                   kFinish, env);
    ASSERT_EQ(listened.status, 0) << listened.err;
    EXPECT_NE(listened.out.find("received: 300 packets, 144000 frames"), std::string::npos) << listened.out;
    // The receiver drains its stream before it exits, so the sink has played everything by now.
    recorder.stop(5s);

    std::ifstream in(path("monitor.raw"), std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ASSERT_GT(samples.size(), 0u) << recorder.errors();

    // Loud frames: the tone's samples away from its zero crossings (a second of a sine has about
    // 48000 * 0.87 frames above a tenth of its amplitude). The null sink's slow start costs up to
    // about a second and a half of the three (the player drops the oldest audio meanwhile), so at
    // least half a second must come through; a player that plays nothing or noise fails here.
    std::size_t loud = 0;
    double sumSquares = 0;
    for (std::size_t f = 0; f + 1 < samples.size(); f += 2) {
        if (std::fabs(samples[f]) > kAmplitude / 10) ++loud;
        sumSquares += static_cast<double>(samples[f]) * samples[f];
    }
    const double loudRms = loud == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(loud));
    EXPECT_GT(loud, 24000u) << "less than half a second of the tone reached the output";
    EXPECT_NEAR(loudRms, kAmplitude / std::sqrt(2.0), 0.1) << "the played level differs from the tone's";
}

}  // namespace
}  // namespace tidewarden::test
