#pragma once

// A private PulseAudio for tests (scripts/pulse-test-server: a null sink, whose monitor source
// records what is played to it), a tone player on it, and a measure of the tone that comes back.

#include "tests/cli/ChildProcess.h"

#include <filesystem>
#include <cstddef>
#include <memory>
#include <string>

namespace tidewarden::test {

class PulseTestServer {
public:
    // Nothing runs yet; the server will live in folder/pulse-server.
    explicit PulseTestServer(const std::filesystem::path& folder) : dir_(folder / "pulse-server") {}
    ~PulseTestServer();  // stop(), and PULSE_SERVER is unset
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    // Starts the server with its null sink (the default output) at sinkRate and points every client
    // of this process and its children at it (PULSE_SERVER). False with *why when it did not start.
    bool start(std::string* why, unsigned sinkRate = 48000);
    // Stops the server by its pid. PULSE_SERVER stays: clients now find no server.
    void stop();

    static std::string script();

private:
    std::filesystem::path dir_;
    bool started_ = false;
};

// One channel of a test tone.
struct ToneChannel {
    double hz;
    float amplitude;
};

inline const std::string kPacat = "/usr/bin/pacat";

// kPacat (check that it exists first) playing `seconds` of a 48 kHz stereo tone into the default
// output, from the samples it writes to rawFile.
std::unique_ptr<ChildProcess> playTone(const std::string& rawFile, ToneChannel left, ToneChannel right, int seconds);

// A tone measured over its whole periods (rising zero crossing to the next): the frequency from the
// median period, the RMS over the periods within 5 % of it. The silence of a dropout here and there
// (a player starved on a busy machine) counts in neither.
struct ToneMeasure {
    double hz = 0, rms = 0;
    std::size_t periods = 0;  // the periods the RMS covers
};
// `frames` samples `stride` floats apart (2 for the left side of interleaved stereo) at `rate`.
ToneMeasure measureTone(const float* samples, std::size_t frames, std::size_t stride, double rate);

}  // namespace tidewarden::test
