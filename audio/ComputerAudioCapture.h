#pragma once

#include <memory>
#include <string>

namespace tidewarden {

// Captures everything the computer plays (the monitor of the sound server's default output) on a
// thread of its own and hands it out as stereo float blocks.
//
// start, stop, isRunning and the destructor belong to one controlling thread (the message thread
// in the app); sampleRate may be read from any thread. The callback runs on the capture thread.
class ComputerAudioCapture {
public:
    using Callback = void (*)(void* context, const float* left, const float* right, int numFrames);
    // True when a sound server answers (bounded wait; never hangs).
    static bool isSupported();
    ComputerAudioCapture(Callback callback, void* context);
    ~ComputerAudioCapture();  // stop()
    ComputerAudioCapture(const ComputerAudioCapture&) = delete;
    ComputerAudioCapture& operator=(const ComputerAudioCapture&) = delete;
    // Starts capturing; true when running (true at once if already running). On failure `error`
    // holds the reason and nothing is left running.
    bool start(std::string& error);
    // Stops and joins the capture thread; no callback runs after it returns. Idempotent.
    void stop();
    bool isRunning() const;    // started and not stopped, and the thread has not ended on an error
    double sampleRate() const; // the monitor's rate, 48000.0 before the first start

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tidewarden
