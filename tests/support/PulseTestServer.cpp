/*
 * Runs a private sound server through an external script and puts sinks, tone players and a
 * microphone on it. start() sets PULSE_SERVER, which is how the pacat and pactl children find that
 * server, so a SoundScene needs a start() that succeeded before it. The scene keeps its players
 * and its microphone thread until it is destroyed. measureTone touches no server: it works on
 * recorded samples alone.
 */
#include "tests/support/PulseTestServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <vector>

namespace tidewarden::test {

using namespace std::chrono_literals;

// Without TIDEWARDEN_SOURCE_DIR the path is relative, so the tests must then run from the source
// root.
std::string PulseTestServer::script(SoundServerKind kind) {
    const char* source = std::getenv("TIDEWARDEN_SOURCE_DIR");
    return std::string(source ? source : ".") +
           (kind == SoundServerKind::pipeWire ? "/scripts/pipewire-test-server" : "/scripts/pulse-test-server");
}

PulseTestServer::~PulseTestServer() {
    stop();
    ::unsetenv("PULSE_SERVER");
}

bool PulseTestServer::start(std::string* why, unsigned sinkRate) {
    started_ = true;  // a half-started server is stopped too
    const auto r = runToEnd(script(kind_), {"start", dir_.string()}, 15s,
                            {"TIDEWARDEN_TEST_SINK_RATE=" + std::to_string(sinkRate)});
    if (r.status != 0) {
        *why = r.err.empty() ? "the script did not finish" : r.err;
        // started_ stays true here, so the destructor still runs the stop script; PULSE_SERVER is
        // left as it was.
        return false;
    }
    // Set only when it changes: a server started again in the same place keeps the value, and a
    // capture thread that reads it meanwhile reads it undisturbed.
    const std::string server = "unix:" + (dir_ / "pulse" / "native").string();
    const char* current = std::getenv("PULSE_SERVER");
    if (current == nullptr || server != current) ::setenv("PULSE_SERVER", server.c_str(), 1);
    return true;
}

void PulseTestServer::stop() {
    if (started_) {
        resume();  // a frozen server cannot end on SIGTERM
        runToEnd(script(kind_), {"stop", dir_.string()}, 10s);
    }
    started_ = false;
}

void PulseTestServer::pause() { sendToServer(SIGSTOP); }
void PulseTestServer::resume() { sendToServer(SIGCONT); }

void PulseTestServer::sendToServer(int signal) {
    // The pid is read afresh for each signal, so a restarted server is found too. A missing or
    // unreadable file sends nothing, and the test for a positive pid matters because kill() with 0
    // would signal the test's own process group.
    std::ifstream file(dir_ / (kind_ == SoundServerKind::pipeWire ? "pipewire-pulse.pid" : "pulseaudio.pid"));
    pid_t pid = 0;
    if (file >> pid && pid > 0) ::kill(pid, signal);
}

std::unique_ptr<ChildProcess> playTone(const std::string& rawFile, ToneChannel left, ToneChannel right, int seconds,
                                       const std::string& device, unsigned rate) {
    const double hz = rate;
    // Interleaved stereo: 60 seconds at 48000 Hz is 5,760,000 floats, about 23 MB in memory and
    // again on disk.
    std::vector<float> tone(static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds) * 2);
    for (std::size_t f = 0; f < tone.size() / 2; ++f) {
        const double t = static_cast<double>(f) / hz;
        tone[2 * f] = left.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * left.hz * t));
        tone[2 * f + 1] = right.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * right.hz * t));
    }
    {
        // The inner scope closes the file, so every sample is flushed before pacat opens it.
        std::ofstream out(rawFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(tone.data()),
                  static_cast<std::streamsize>(tone.size() * sizeof(float)));
    }
    std::vector<std::string> args{"--format=float32le", "--rate=" + std::to_string(rate), "--channels=2", "--raw",
                                  "--latency-msec=20"};
    if (!device.empty()) args.push_back("--device=" + device);
    args.push_back(rawFile);
    return std::make_unique<ChildProcess>(kPacat, args);
}

ToneMeasure measureTone(const float* samples, std::size_t frames, std::size_t stride, double rate) {
    // Rising crossings, placed between their two samples by linear interpolation.
    std::vector<double> rising;
    // The first sample at or above zero after each crossing, index for index with rising: periods
    // need the fraction, the RMS needs whole samples.
    std::vector<std::size_t> at;
    for (std::size_t f = 1; f < frames; ++f) {
        const double before = samples[(f - 1) * stride], now = samples[f * stride];
        // A zero counts only as the end of a rise, so a run of silent zeros gives no further
        // crossings, and before - now is never zero. With -0.1 at frame 9 and 0.3 at frame 10 the
        // crossing lies at 9.25.
        if (before < 0 && now >= 0) {
            rising.push_back(static_cast<double>(f - 1) + before / (before - now));
            at.push_back(f);
        }
    }
    ToneMeasure m;
    // One crossing bounds no period, and the median below needs at least one; the result stays all
    // zero.
    if (rising.size() < 2) return m;
    std::vector<double> periods;
    for (std::size_t i = 1; i < rising.size(); ++i) periods.push_back(rising[i] - rising[i - 1]);
    std::vector<double> sorted = periods;
    // Done on a copy, because periods must keep its order to match at.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    m.hz = rate / median;
    double sumSquares = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        // For 1000 Hz at 48000 Hz the median is 48 frames, so a period more than 2.4 frames off is
        // left out.
        if (std::fabs(periods[i] - median) > median / 20) continue;
        for (std::size_t f = at[i]; f < at[i + 1]; ++f)
            sumSquares += static_cast<double>(samples[f * stride]) * samples[f * stride];
        count += at[i + 1] - at[i];
        ++m.periods;
    }
    m.rms = count == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(count));
    return m;
}

// --- the scene ---------------------------------------------------------------------------------

SoundScene::~SoundScene() {
    // Set before the join, since the feeding loop ends only on this flag. The thread uses this
    // object's members, so it must be finished before they go.
    stopMicrophone_.store(true);
    if (microphone_.joinable()) microphone_.join();
}

void SoundScene::addOutput(const std::string& name, const std::string& description, unsigned rate, double hz) {
    pactl({"load-module", "module-null-sink", "sink_name=" + name, "sink_properties=device.description=" + description,
           "rate=" + std::to_string(rate), "channels=2"});
    playOn(name, hz, rate);
}

void SoundScene::playOn(const std::string& name, double hz, unsigned rate) {
    const auto file = (folder_ / ("tone-" + name + ".raw")).string();
    // A sine with a peak of 0.4 has an RMS of about 0.283. The tone lasts 60 seconds, then the
    // output falls silent.
    players_.push_back(playTone(file, {hz, 0.4f}, {hz, 0.4f}, 60, name, rate));
    EXPECT_TRUE(players_.back()->started());
}

void SoundScene::removeOutput(const std::string& name) {
    const auto modules = pactl({"list", "short", "modules"});
    std::istringstream lines(modules);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, module, argument;
        // Each line holds the index, the module name and then its arguments, split at whitespace.
        // Whole arguments are compared, so removing "a" leaves "ab" alone.
        fields >> index >> module;
        if (module != "module-null-sink") continue;
        while (fields >> argument)
            if (argument == "sink_name=" + name) {
                pactl({"unload-module", index});
                return;
            }
    }
    ADD_FAILURE() << "no null sink " << name << " among:\n" << modules;
}

void SoundScene::setDefault(const std::string& name) { pactl({"set-default-sink", name}); }

void SoundScene::setDefaultSource(const std::string& name) { pactl({"set-default-source", name}); }

void SoundScene::addMicrophone(double hz) {
    const std::string name = "tidewarden_mic";
    if (kind_ == SoundServerKind::pulseAudio) {
        // The frequency is cut to a whole number: 440.7 becomes 440.
        pactl({"load-module", "module-sine-source", "source_name=" + name, "rate=48000",
               "frequency=" + std::to_string(static_cast<int>(hz))});
    } else {
        const auto fifo = (folder_ / "microphone.fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Loaded before the feeder starts, because opening a pipe for non-blocking writing fails
        // while nobody has it open for reading.
        pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo, "format=float32le",
               "rate=48000", "channels=2"});
        // fifo and hz are captured by value, as the thread outlives this call.
        microphone_ = std::thread([this, fifo, hz] { feedMicrophone(fifo, hz); });
    }
    pactl({"set-default-source", name});
}

std::string SoundScene::pactl(const std::vector<std::string>& args) {
    const auto r = runToEnd(kPactl, args, 10s);
    // args must hold at least the command. A failure is recorded but the test goes on with
    // whatever was printed.
    EXPECT_EQ(r.status, 0) << "pactl " << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    return r.out;
}

// Writes the microphone's tone into its pipe at the pace the server reads it.
void SoundScene::feedMicrophone(const std::string& fifo, double hz) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // One second, played in a loop. It joins up without a click only when hz is a whole number,
    // since the last cycle then ends at the wrap.
    std::vector<float> second(2 * 48000);
    for (std::size_t f = 0; f < 48000; ++f)
        second[2 * f] = second[2 * f + 1] =
            0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0));
    const auto* bytes = reinterpret_cast<const char*>(second.data());
    const std::size_t total = second.size() * sizeof(float);
    std::size_t at = 0;
    while (!stopMicrophone_.load()) {
        pollfd p{fd, POLLOUT, 0};
        // The 50 ms limit lets the loop notice stopMicrophone_ even when the pipe stays full.
        if (::poll(&p, 1, 50) <= 0) continue;
        // Continues from what was really written and wraps at 384,000 bytes; a failed write leaves
        // the position for another try.
        const auto written = ::write(fd, bytes + at, std::min<std::size_t>(total - at, 4096));
        if (written > 0) at = (at + static_cast<std::size_t>(written)) % total;
    }
    ::close(fd);
}

}  // namespace tidewarden::test
