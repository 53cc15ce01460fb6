#pragma once

#include "audio/PlayoutBuffer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tidewarden::receiver {

// Plays received audio on the default output device. The receive loop hands interleaved float
// frames to push(); a thread of its own renders them from a PlayoutBuffer and writes them to the
// sound server. The buffer holds the latency (what waits here plus what the sound server holds) at
// its target by small changes of its resampling ratio, so the sender's clock and the sound card's
// never make it run dry or overflow; what that cannot absorb (a stall, a flood) is counted as an
// underrun or an overrun.
class Playback {
public:
    static constexpr double kDefaultLatencySeconds = 0.06;

    // Checks that a sound server answers; nullptr (with *error) when none does.
    // `latencySeconds`: how long after its arrival (or after it was sent, once a schedule is
    // kept) a frame is heard; the schedule takes it from here.
    static std::unique_ptr<Playback> open(std::string* error, double latencySeconds);
    double latencySeconds() const { return latency_; }
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // (Re)starts the device stream for this shape (a format of the same shape keeps it running);
    // audio buffered for another shape is dropped.
    // False (with *error) when the server refuses the stream.
    bool configure(std::uint32_t sampleRate, std::uint16_t channels, std::string* error);
    // Queues interleaved frames in the configured shape. False (with *error) once the device
    // stream has failed.
    bool push(const float* interleaved, std::size_t frames, std::string* error);
    // The first frame of the last push is due out of the speaker at `playAt`: from then on the
    // player keeps to that schedule (see PlayoutBuffer) instead of its latency target.
    void scheduleLastPush(std::chrono::steady_clock::time_point playAt);
    // How late the audio is heard against its schedule (smoothed, in seconds), and the worst of
    // that after the schedule's first 2 s; nullopt while no schedule is kept.
    struct ScheduleError {
        double now = 0, worst = 0;
    };
    std::optional<ScheduleError> scheduleError() const;
    // The stream resumed after a break (a reconnection, perhaps to another computer): the clock
    // control starts again from nothing instead of carrying what it learned across the break.
    void streamResumed();
    // Plays out what is buffered, then closes the device stream.
    void finish();
    // "played: U underruns, O overruns, clock drift +D ppm" (D: how much faster the sender's clock
    // runs than the sound card's, as learned by the end); the caller adds what it knows of the
    // schedule.
    std::string summary() const;

private:
    explicit Playback(double latencySeconds) : latency_(latencySeconds) {}
    void stopThread(bool drain);
    void run(std::uint32_t sampleRate, std::uint16_t channels);
    double now() const;

    const double latency_;
    const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    std::unique_ptr<audio::PlayoutBuffer> buffer_;              // replaced only while no device thread runs
    std::uint64_t earlierUnderruns_ = 0, earlierOverruns_ = 0;  // of the buffers of earlier shapes
    double earlierWorst_ = 0;                                   // and their worst schedule error
    std::uint64_t lastPush_ = 0;                                // the buffer's number of the last push's first frame
    std::atomic<bool> stopping_{false}, draining_{false}, failed_{false};
    std::string failure_;  // written by the device thread before failed_ is set
    std::thread thread_;
};

}  // namespace tidewarden::receiver
