#pragma once

// A private sound server for tests: PulseAudio (scripts/pulse-test-server) or PipeWire with its
// PulseAudio server (scripts/pipewire-test-server), each with a null sink, whose monitor source
// records what is played to it; a tone player on it, and a measure of the tone that comes back.

#include "tests/support/ChildProcess.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tidewarden::test {

enum class SoundServerKind { pulseAudio, pipeWire };

class PulseTestServer {
public:
    // Nothing runs yet; the server will live in folder/pulse-server.
    explicit PulseTestServer(const std::filesystem::path& folder, SoundServerKind kind = SoundServerKind::pulseAudio)
        : dir_(folder / "pulse-server"), kind_(kind) {}
    ~PulseTestServer();  // stop(), and PULSE_SERVER is unset
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    // Starts the server with its null sink (the default output) at sinkRate and points every client
    // of this process and its children at it (PULSE_SERVER). False with *why when it did not start.
    bool start(std::string* why, unsigned sinkRate = 48000);
    // Stops the server by its pid. PULSE_SERVER stays: clients now find no server.
    void stop();
    // Freezes the server's PulseAudio side (SIGSTOP): its socket still accepts, nothing answers.
    // resume() lets it go on (SIGCONT); stop() does too.
    void pause();
    void resume();

    // The script that runs this kind of server.
    static std::string script(SoundServerKind kind = SoundServerKind::pulseAudio);

private:
    void sendToServer(int signal);

    std::filesystem::path dir_;
    SoundServerKind kind_;
    bool started_ = false;
};

// One channel of a test tone.
struct ToneChannel {
    double hz;
    float amplitude;
};

inline const std::string kPacat = "/usr/bin/pacat";

// kPacat (check that it exists first) playing `seconds` of a stereo tone at `rate` (48 kHz unless
// told) into the default output (or the output named `device`), from the samples it writes to
// rawFile.
std::unique_ptr<ChildProcess> playTone(const std::string& rawFile, ToneChannel left, ToneChannel right, int seconds,
                                       const std::string& device = {}, unsigned rate = 48000);

// A tone measured over its whole periods (rising zero crossing to the next): the frequency from the
// median period, the RMS over the periods within 5 % of it. The silence of a dropout here and there
// (a player starved on a busy machine) counts in neither.
struct ToneMeasure {
    double hz = 0, rms = 0;
    std::size_t periods = 0;  // the periods the RMS covers
};
// `frames` samples `stride` floats apart (2 for the left side of interleaved stereo) at `rate`.
ToneMeasure measureTone(const float* samples, std::size_t frames, std::size_t stride, double rate);

// Outputs with a tone of their own and a microphone with another, on a server started by
// PulseTestServer. Each tone is a pacat player asking for 20 ms of latency, as a music player would
// ask for some: with nothing asking (module-sine), PulseAudio's null sink renders in two-second
// blocks, and what a switch costs would be the test sink's, not the program's (PipeWire has no
// module-sine anyway). The microphone is module-sine-source on PulseAudio and a pipe source fed
// from here on PipeWire (which has no module-sine-source).
class SoundScene {
public:
    SoundScene(SoundServerKind kind, const std::filesystem::path& folder) : kind_(kind), folder_(folder) {}
    ~SoundScene();
    SoundScene(const SoundScene&) = delete;
    SoundScene& operator=(const SoundScene&) = delete;

    // A null sink named `name`, described as `description`, playing a tone of hz.
    void addOutput(const std::string& name, const std::string& description, unsigned rate, double hz);
    // A player on the output at the output's rate (a player at another rate may make an idle
    // output switch to it).
    void playOn(const std::string& name, double hz, unsigned rate = 48000);
    // Unplugged: the null sink's module goes (its players end with it).
    void removeOutput(const std::string& name);
    void setDefault(const std::string& name);
    void setDefaultSource(const std::string& name);
    // The microphone, made the default input (where a moved record stream would land).
    void addMicrophone(double hz);
    // pactl with these arguments (a failure fails the test); its stdout.
    std::string pactl(const std::vector<std::string>& args);

private:
    void feedMicrophone(const std::string& fifo, double hz);

    SoundServerKind kind_;
    std::filesystem::path folder_;
    std::vector<std::unique_ptr<ChildProcess>> players_;
    std::thread microphone_;
    std::atomic<bool> stopMicrophone_{false};
};

inline const std::string kPactl = "/usr/bin/pactl";

}  // namespace tidewarden::test
