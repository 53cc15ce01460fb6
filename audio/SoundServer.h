#pragma once

#include "audio/StreamRate.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct pa_stream;

namespace tidewarden::audio {

// The sound server (PulseAudio, or PipeWire through its PulseAudio interface), shared by the
// command line's inputs and the standalone app's computer-audio capture.
//
// The queries below run on the calling thread, each on a connection of its own that never starts a
// server and gives up after kSoundServerPatienceMs, so a missing or stuck server costs a few seconds
// at most, never a hang.

inline constexpr int kSoundServerPatienceMs = 3000;

// A step with the sound server that did not work: its name and the server's text for the reason
// (pa_strerror), e.g. {"Connecting to the sound server", "Connection refused"}.
struct SoundServerFailure {
    std::string step, reason;
    // step + " failed (" + reason + ")"
    std::string text() const { return step + " failed (" + reason + ")"; }
};

// One source the sound server can record: an input, or the monitor of an output.
struct SoundSource {
    std::string name, description;
};

// True when a sound server answers. Setting *cancel (from any thread) ends the wait early, with
// false, within a few milliseconds.
bool soundServerAnswers(const std::atomic<bool>* cancel = nullptr);

// Every source, in the server's order. False with `failure` when the server did not answer.
bool listSoundSources(std::vector<SoundSource>& sources, SoundServerFailure& failure);

// Which sound server answers and what it plays to by default.
struct SoundServerSummary {
    std::string server;  // its own name and version, e.g. "pulseaudio 16.1", "PulseAudio (on PipeWire 0.3.65) 15.0.0"
    std::string defaultOutput;     // the default output's description (its name when it has none); empty: none
    std::uint32_t outputRate = 0;  // the default output's sample rate
};
// False with `failure` when the server did not answer.
bool summarizeSoundServer(SoundServerSummary& summary, SoundServerFailure& failure);

// Records one source from a thread of its own, in blocks of a fixed size paced by the device, and
// hands each block to the callback as planar floats. The capture thread allocates nothing and
// takes no lock of ours; start, stop and the destructor belong to one controlling thread and never
// wait for the sound server (a frozen one included).
class SoundRecorder {
public:
    // On the capture thread: `channels` points at numChannels planar blocks of numFrames floats,
    // valid during the call.
    using Callback = void (*)(void* context, const float* const* channels, std::size_t numChannels,
                              std::size_t numFrames);

    struct Format {
        std::string source;      // the source's name; empty for the server's default input
        std::string streamName;  // how the server lists the stream
        std::uint32_t sampleRate = kStreamRate;
        std::size_t channels = 2;  // in WAV order (L R C LFE, then pairs); the server converts
        std::size_t blockFrames = 480;
    };

    // Connects and opens the record stream (steps "Connecting to the sound server", "Opening the
    // capture stream"), waiting for the server up to kSoundServerPatienceMs; nullptr with `failure`
    // when it does not answer or refuses the stream. Recording into the callback starts with start().
    // A named source is that source or nothing: the server may not move the stream to another one,
    // and when the source goes away the recorder fails (a default input, empty or an @ alias,
    // follows the server's default as it changes). Setting *cancel (from any thread; it must
    // outlive the recorder) ends the wait early.
    static std::unique_ptr<SoundRecorder> open(const Format& format, Callback callback, void* context,
                                               SoundServerFailure& failure, const std::atomic<bool>* cancel = nullptr);
    ~SoundRecorder();  // stop(), then the stream closes
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    // Starts the capture thread; nothing when it already runs.
    void start();
    // Stops and joins the capture thread: no callback runs after it returns. Idempotent.
    void stop();
    // True once the stream or the connection failed (the server or the named source went away); the
    // capture thread has ended then.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    struct Stream;  // the connection and the record stream (libpulse)
    SoundRecorder(std::unique_ptr<Stream> stream, const Format& format, Callback callback, void* context);
    void run();
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onMoved(pa_stream* stream, void* self);

    std::unique_ptr<Stream> stream_;  // used only by the capture thread once started
    const Callback callback_;
    void* const context_;
    const std::size_t channels_, blockFrames_;
    std::vector<float> interleaved_;
    std::size_t filled_ = 0;  // floats of the block in interleaved_ so far
    std::vector<std::vector<float>> planar_;
    std::vector<const float*> pointers_;
    const std::string source_;  // the named source, or empty for one that may follow the default
    bool moved_ = false;        // capture thread: the server put the stream on another source
    std::atomic<bool> running_{false}, failed_{false};
    std::thread thread_;
};

}  // namespace tidewarden::audio
