#pragma once

#include "audio/SoundServer.h"

#include <atomic>
#include <chrono>

struct pa_context;
struct pa_mainloop;
struct pa_mainloop_api;
struct pa_operation;

namespace tidewarden::audio {

// The connection to the sound server that every part of the program uses (the queries, the
// command line's input recorder, the computer-audio capture; the receiver's player takes its
// client name and texts from here): one client name, never a server started, a patience after
// which an attempt gives up, and the server's reasons as SoundServerFailure.

inline constexpr const char* kSoundServerClientName = "tidewarden";
inline constexpr const char* kConnectingStep = "Connecting to the sound server";

// The server's text for a reason code (pa_strerror).
std::string soundServerReason(int code);
// {step, the server's text for `code`}
SoundServerFailure soundServerFailure(const char* step, int code);

// The main loop that carries a connection's traffic, driven by one thread (the one that calls
// runOnce); wakeup may be called from any thread.
class SoundServerLoop {
public:
    SoundServerLoop();
    ~SoundServerLoop();
    SoundServerLoop(const SoundServerLoop&) = delete;
    SoundServerLoop& operator=(const SoundServerLoop&) = delete;

    bool valid() const { return loop_ != nullptr; }  // false: the library could not make one
    pa_mainloop_api* api() const;
    // Waits up to `timeout` (without limit when negative) for the server or a wakeup, then runs the
    // callbacks of what arrived. False when the loop itself broke.
    bool runOnce(std::chrono::microseconds timeout);
    // Ends the wait of runOnce early (any thread).
    void wakeup();

private:
    pa_mainloop* const loop_;
};

// One client of the sound server on a loop (which outlives it). The connection is asked for with
// connect() and waited for either by the loop's thread driving the loop itself (awaitReady,
// runUntil: the calling thread, within the patience) or by whoever drives the loop (the capture,
// which watches deadline() and the context's state).
class SoundServerConnection {
public:
    using Clock = std::chrono::steady_clock;

    // The patience counts from here; setting *cancel (from any thread) ends the waits below early.
    explicit SoundServerConnection(
        SoundServerLoop& loop, std::chrono::milliseconds patience = std::chrono::milliseconds(kSoundServerPatienceMs),
        const std::atomic<bool>* cancel = nullptr);
    // Leaves without waiting for any answer: the callbacks are cleared, the context disconnected.
    ~SoundServerConnection();
    SoundServerConnection(const SoundServerConnection&) = delete;
    SoundServerConnection& operator=(const SoundServerConnection&) = delete;

    pa_context* context() const { return context_; }
    SoundServerLoop& loop() const { return loop_; }
    Clock::time_point deadline() const { return deadline_; }

    // Starts connecting and returns at once; false with `failure` ("Connecting to the sound
    // server") when it cannot even start. Never starts a server: none running is an answer.
    bool connect(SoundServerFailure& failure);
    // connect(), then the loop until the connection is ready; false with `failure` when it failed,
    // the patience ran out or the wait was cancelled.
    bool awaitReady(SoundServerFailure& failure);

    // Drives the loop until done() holds; false (with failure.reason) when the connection failed,
    // the patience ran out or the wait was cancelled first.
    template <typename Done>
    bool runUntil(Done done, SoundServerFailure& failure) {
        while (!done())
            if (!step(failure)) return false;
        return true;
    }
    // Runs a request to its end; `started` is its operation (null when it could not be sent) and
    // `finished` is set by its callback. A request that does not end in time is cancelled.
    bool await(pa_operation* started, const bool& finished, SoundServerFailure& failure);

private:
    // One round of the loop within the patience; false (with failure.reason) as runUntil.
    bool step(SoundServerFailure& failure);

    SoundServerLoop& loop_;
    pa_context* const context_;
    const Clock::time_point deadline_;
    const std::atomic<bool>* const cancel_;
};

}  // namespace tidewarden::audio
