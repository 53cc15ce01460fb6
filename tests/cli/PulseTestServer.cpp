/*
 * Runs a private sound server through a start/stop script and provides the tone player and tone
 * meter used to check what passes through it. Starting the server points PULSE_SERVER at its
 * socket, so this process and children that inherit the environment connect there. Pausing,
 * resuming and stopping depend on the pid file in the same directory. A tone is written as raw
 * floats and played by pacat; the meter works on any recorded samples, whatever produced them.
 */
#include "tests/cli/PulseTestServer.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <vector>

namespace tidewarden::test {

using namespace std::chrono_literals;

std::string PulseTestServer::script(SoundServerKind kind) {
    const char* source = std::getenv("TIDEWARDEN_SOURCE_DIR");
    return std::string(source ? source : ".") +
           (kind == SoundServerKind::pipeWire ? "/scripts/pipewire-test-server" : "/scripts/pulse-test-server");
}

PulseTestServer::~PulseTestServer() {
    stop();
    ::unsetenv("PULSE_SERVER");
}

// Returns false with the script's error text in why; PULSE_SERVER is set only after the script
// succeeds.
bool PulseTestServer::start(std::string* why, unsigned sinkRate) {
    started_ = true;  // a half-started server is stopped too
    const auto r = runToEnd(script(kind_), {"start", dir_.string()}, 15s, {"TIDEWARDEN_TEST_SINK_RATE=" + std::to_string(sinkRate)});
    if (r.status != 0) {
        *why = r.err.empty() ? "the script did not finish" : r.err;
        return false;
    }
    // Set only when it changes: a server started again in the same place keeps the value, and a
    // capture thread that reads it meanwhile reads it undisturbed.
    const std::string server = "unix:" + (dir_ / "pulse" / "native").string();
    const char* current = std::getenv("PULSE_SERVER");
    if (current == nullptr || server != current) ::setenv("PULSE_SERVER", server.c_str(), 1);
    return true;
}

// Does nothing unless a start was attempted, so the destructor can call it again after an explicit
// stop. PULSE_SERVER stays set here, for a restart in the same directory; only the destructor
// removes it.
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
    std::ifstream file(dir_ / (kind_ == SoundServerKind::pipeWire ? "pipewire-pulse.pid" : "pulseaudio.pid"));
    pid_t pid = 0;
    // A missing or unreadable pid file leaves pid at 0, and kill with 0 or a negative pid would
    // signal a whole process group, possibly the test's own.
    if (file >> pid && pid > 0) ::kill(pid, signal);
}

std::unique_ptr<ChildProcess> playTone(const std::string& rawFile, ToneChannel left, ToneChannel right, int seconds,
                                       const std::string& device, unsigned rate) {
    const double hz = rate;
    std::vector<float> tone(static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds) * 2);
    for (std::size_t f = 0; f < tone.size() / 2; ++f) {
        const double t = static_cast<double>(f) / hz;
        tone[2 * f] = left.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * left.hz * t));
        tone[2 * f + 1] = right.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * right.hz * t));
    }
    {
        // The inner block closes the file, flushing the last samples before pacat is started on
        // it.
        std::ofstream out(rawFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * sizeof(float)));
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
    std::vector<std::size_t> at;
    for (std::size_t f = 1; f < frames; ++f) {
        const double before = samples[(f - 1) * stride], now = samples[f * stride];
        if (before < 0 && now >= 0) {
            // With before = -0.1 and now = 0.3 the fraction is 0.25, a quarter of the way from
            // frame f - 1 to f.
            rising.push_back(static_cast<double>(f - 1) + before / (before - now));
            at.push_back(f);
        }
    }
    ToneMeasure m;
    // One period needs two rising crossings; silence or too short a recording returns the default
    // measure.
    if (rising.size() < 2) return m;
    std::vector<double> periods;
    for (std::size_t i = 1; i < rising.size(); ++i) periods.push_back(rising[i] - rising[i - 1]);
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    // The median keeps a few gaps or clicks from shifting the pitch, as they would a mean.
    const double median = sorted[sorted.size() / 2];
    m.hz = rate / median;
    double sumSquares = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        // Periods over 5 % off the median are left out of the level: for 440 Hz at 48000 the
        // period is about 109 frames, so more than about 5.5 frames off.
        if (std::fabs(periods[i] - median) > median / 20) continue;
        for (std::size_t f = at[i]; f < at[i + 1]; ++f) sumSquares += static_cast<double>(samples[f * stride]) * samples[f * stride];
        count += at[i + 1] - at[i];
        ++m.periods;
    }
    m.rms = count == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(count));
    return m;
}

}  // namespace tidewarden::test
