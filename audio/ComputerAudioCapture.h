#pragma once

#include "audio/SoundServer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tidewarden::audio {

// Captures everything the computer plays: the monitor of the sound server's default output, and
// only ever a monitor. It follows the default output (a new output plugged in and chosen, or the
// recorded one gone) and reopens the recording itself; while there is nothing to record (no output,
// no sound server) it hands out silence at the block pace instead, so the stream stays alive and no
// other source (a microphone) ever stands in. A lost sound server is asked again until it answers.
//
// start, stop, retryNow, isRunning and the destructor belong to one controlling thread (the message
// thread in the app); none of them waits for the sound server. sampleRate and status may be read
// from any thread. The callback runs on the capture thread, which allocates nothing and takes no
// lock on its way to the callback.
class ComputerAudioCapture {
public:
    using Callback = void (*)(void* context, const float* left, const float* right, int numFrames);

    enum class State {
        stopped,     // not started, or stopped
        connecting,  // started; the sound server has not answered yet (silence meanwhile)
        recording,   // recording `output`'s monitor
        noOutput,    // the sound server has no output to record (silence; looked for again)
        refused,     // the sound server refused or ended the recording of an output it still has
                     // (access control, a limit on streams: silence; tried again)
        failed,      // the sound server does not answer, or went away (silence; asked again)
    };
    struct Status {
        State state = State::stopped;
        std::string output;         // recording: the output's description, as the sound server names it
        std::string error;          // noOutput, refused, failed: step + " failed (" + the server's reason + ")"
        std::uint64_t changes = 0;  // grows with every change of state or output since construction
    };
    // On the capture thread, as soon as the capture records at a new rate and always before the
    // first block at it (the first block of all included): the rate of every block that follows,
    // until it is called again. Whoever labels
    // the blocks with a rate (the ring) takes it from here, so no block is ever read at the rate
    // of the output recorded before.
    using RateCallback = void (*)(void* context, double sampleRate);

    struct Options {
        std::chrono::milliseconds connectPatience{kSoundServerPatienceMs};  // a connection attempt gives up after this
        std::chrono::milliseconds retryAfter{2000};  // a failed or lost connection, a refused recording and
                                                     // a look that found no output are tried again after this
        RateCallback onRate = nullptr;
        void* rateContext = nullptr;
    };

    // True when a sound server answers. Waits for it (up to a few seconds): never on the message
    // thread (the app asks through a SoundServerProbe).
    static bool isSupported();

    ComputerAudioCapture(Callback callback, void* context);
    ComputerAudioCapture(Callback callback, void* context, Options options);
    ~ComputerAudioCapture();  // stop()
    ComputerAudioCapture(const ComputerAudioCapture&) = delete;
    ComputerAudioCapture& operator=(const ComputerAudioCapture&) = delete;

    // Starts the capture thread, which connects, finds the default output and records its monitor;
    // returns at once (true at once if already running). False (with `error`) only when the thread
    // could not be set up; the sound server's answers arrive later, in status().
    bool start(std::string& error);
    // Stops and joins the capture thread: no callback runs after it returns. Never waits for the
    // sound server. Idempotent.
    void stop();
    // Asks again now: connects at once when the sound server was away, and looks at the default
    // output again when it was not (the user chose "computer audio" once more).
    void retryNow();
    bool isRunning() const;     // started and not stopped
    double sampleRate() const;  // the rate of the blocks now handed out: the recorded output's, 48000.0 at first
    Status status() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tidewarden::audio
