#include "cli/Playback.h"

#include "audio/StreamRate.h"
#include "base/ThreadName.h"
#include "base/ThreadPriority.h"

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tidewarden::cli {
namespace {

constexpr const char* kClientName = "tidewarden";
constexpr double kWriteSeconds = 0.01;  // one write to the device: 10 ms
// Real-time priority for the device thread, below the sound servers' own (PulseAudio asks for 5,
// PipeWire for more): it feeds them and must not hold them up, but it must wake on time while the
// computer is busy with ordinary work, or the server's short buffer runs dry and what plays slips
// off its schedule.
constexpr int kDeviceThreadPriority = 4;

pa_sample_spec floatSpec(std::uint32_t sampleRate, std::uint16_t channels) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = sampleRate;
    spec.channels = static_cast<std::uint8_t>(channels);
    return spec;
}

// The playback stream on PulseAudio's asynchronous API, driven from the device thread: the
// library's own thread (its threaded mainloop) carries the messages, and this thread waits on it for
// room to write. Unlike the simple API, it can ask the server how far its playback has got with
// every block: between the server's own reports (every 1.5 s once a stream runs) the library only
// interpolates what the stream holds, and after the server has run dry that guess drifts by
// milliseconds before each report puts it right.
class DeviceStream {
public:
    DeviceStream() = default;
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;
    ~DeviceStream() { close(); }

    bool open(const pa_sample_spec& spec, const pa_channel_map& map, const pa_buffer_attr& attr, std::string* error) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return fail("the sound library could not start", error);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        if (context_ == nullptr) return fail("the sound library could not start", error);
        pa_context_set_state_callback(context_, &DeviceStream::signal, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return failWithServer(error);
        if (pa_threaded_mainloop_start(loop_) < 0) return fail("the sound library could not start", error);
        started_ = true;
        Lock lock(loop_);
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return failWithServer(error);
            pa_threaded_mainloop_wait(loop_);
        }
        stream_ = pa_stream_new(context_, "received audio", &spec, &map);
        if (stream_ == nullptr) return failWithServer(error);
        pa_stream_set_state_callback(stream_, &DeviceStream::signalStream, this);
        pa_stream_set_write_callback(stream_, &DeviceStream::signalWrite, this);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) return failWithServer(error);
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(state)) return failWithServer(error);
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Waits until the server has room for `bytes`; then what it still holds of earlier writes
    // (its buffer and the device's latency), in seconds. False (with *error) once the stream failed.
    bool waitForRoom(std::size_t bytes, double* held, std::string* error) {
        Lock lock(loop_);
        for (;;) {
            if (!good()) return failWithServer(error);
            const std::size_t room = pa_stream_writable_size(stream_);
            if (room == static_cast<std::size_t>(-1)) return failWithServer(error);
            if (room >= bytes) break;
            pa_threaded_mainloop_wait(loop_);
        }
        pa_usec_t usec = 0;
        int negative = 0;
        *held = pa_stream_get_latency(stream_, &usec, &negative) < 0 || negative ? 0.0 : static_cast<double>(usec) / 1e6;
        return true;
    }

    // Writes a block (the server has room for it: waitForRoom) and asks where playback has got,
    // so the next reading is the server's word rather than the library's guess.
    bool write(const float* samples, std::size_t bytes, std::string* error) {
        Lock lock(loop_);
        if (pa_stream_write(stream_, samples, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return failWithServer(error);
        if (pa_operation* update = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(update);
        return true;
    }

    // Plays out what the server holds.
    void drain() {
        Lock lock(loop_);
        if (!good()) return;
        pa_operation* draining = pa_stream_drain(stream_, &DeviceStream::signalDone, this);
        if (draining == nullptr) return;
        while (pa_operation_get_state(draining) == PA_OPERATION_RUNNING && good()) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(draining);
    }

    void close() {
        if (loop_ != nullptr && started_) pa_threaded_mainloop_stop(loop_);
        started_ = false;
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_ != nullptr) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

private:
    struct Lock {
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        pa_threaded_mainloop* loop_;
    };

    bool good() const {
        return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    }
    static bool fail(const char* what, std::string* error) {
        *error = what;
        return false;
    }
    bool failWithServer(std::string* error) const {
        *error = pa_strerror(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL);
        return false;
    }
    static void signal(pa_context*, void* self) { static_cast<DeviceStream*>(self)->wake(); }
    static void signalStream(pa_stream*, void* self) { static_cast<DeviceStream*>(self)->wake(); }
    static void signalWrite(pa_stream*, std::size_t, void* self) { static_cast<DeviceStream*>(self)->wake(); }
    static void signalDone(pa_stream*, int, void* self) { static_cast<DeviceStream*>(self)->wake(); }
    void wake() { pa_threaded_mainloop_signal(loop_, 0); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<Playback> Playback::open(std::string* error, double latencySeconds) {
    // A short-lived connection answers whether a server is there before anything is received.
    const auto spec = floatSpec(kStreamRate, 2);
    int code = 0;
    pa_simple* probe = pa_simple_new(nullptr, kClientName, PA_STREAM_PLAYBACK, nullptr, "probe", &spec, nullptr, nullptr, &code);
    if (probe == nullptr) {
        *error = "no sound server answers for playback (" + std::string(pa_strerror(code)) + ")";
        return nullptr;
    }
    pa_simple_free(probe);
    // The device stream starts now, in the usual shape, so a device that is slow to start is
    // running by the time the first audio arrives; a different first format restarts it.
    std::unique_ptr<Playback> playback(new Playback(latencySeconds));
    if (!playback->configure(kStreamRate, 2, error)) return nullptr;
    return playback;
}

Playback::~Playback() { stopThread(false); }

double Playback::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

bool Playback::configure(std::uint32_t sampleRate, std::uint16_t channels, std::string* error) {
    if (channels == 0 || channels > PA_CHANNELS_MAX || sampleRate == 0 || sampleRate > PA_RATE_MAX) {
        *error = "the stream's format cannot be played on this computer";
        return false;
    }
    if (thread_.joinable() && buffer_ && sampleRate == buffer_->sampleRate() && channels == buffer_->channels())
        return true;
    stopThread(false);
    if (buffer_) {
        const auto stats = buffer_->stats();
        earlierUnderruns_ += stats.underruns;
        earlierOverruns_ += stats.overruns;
        earlierWorst_ = std::max(earlierWorst_, stats.worstScheduleError);
    }
    PlayoutBuffer::Settings settings;
    settings.sampleRate = sampleRate;
    settings.channels = channels;
    settings.targetSeconds = latency_;
    buffer_ = std::make_unique<PlayoutBuffer>(settings);
    if (!buffer_->valid()) {
        buffer_.reset();
        *error = "the stream's format cannot be played on this computer";
        return false;
    }
    stopping_.store(false);
    draining_.store(false);
    failed_.store(false);
    failure_.clear();
    thread_ = std::thread([this, sampleRate, channels] {
        nameThisThread("tw-player");
        run(sampleRate, channels);
    });
    return true;
}

bool Playback::push(const float* interleaved, std::size_t frames, std::string* error) {
    if (failed_.load(std::memory_order_acquire)) {
        *error = failure_;
        return false;
    }
    if (buffer_) {
        lastPush_ = buffer_->pushedFrames();
        buffer_->push(interleaved, frames, now());
    }
    return true;
}

void Playback::scheduleLastPush(std::chrono::steady_clock::time_point playAt) {
    if (buffer_) buffer_->schedule(lastPush_, std::chrono::duration<double>(playAt - epoch_).count());
}

std::optional<Playback::ScheduleError> Playback::scheduleError() const {
    if (!buffer_) return std::nullopt;
    const auto stats = buffer_->stats();
    if (!stats.scheduled) return std::nullopt;
    return ScheduleError{stats.scheduleError, std::max(earlierWorst_, stats.worstScheduleError)};
}

void Playback::streamResumed() {
    if (buffer_) buffer_->resume();
}

void Playback::finish() { stopThread(true); }

void Playback::stopThread(bool drain) {
    if (!thread_.joinable()) return;
    if (drain) buffer_->finish();
    draining_.store(drain, std::memory_order_release);
    stopping_.store(true, std::memory_order_release);
    thread_.join();
}

std::string Playback::summary() const {
    std::uint64_t underruns = earlierUnderruns_, overruns = earlierOverruns_;
    long ppm = 0;
    if (buffer_) {
        const auto stats = buffer_->stats();
        underruns += stats.underruns;
        overruns += stats.overruns;
        ppm = std::lround(stats.drift * 1e6);
    }
    return "played: " + std::to_string(underruns) + " underruns, " + std::to_string(overruns) + " overruns, clock drift " +
           (ppm >= 0 ? "+" : "") + std::to_string(ppm) + " ppm";
}

// The device thread: the only one that talks to the sound server. Waiting for room in the server
// paces this loop by the device clock. Between the server's calls it only renders from the buffer:
// no lock, allocation or log of ours.
void Playback::run(std::uint32_t sampleRate, std::uint16_t channels) {
    const auto spec = floatSpec(sampleRate, channels);
    const std::size_t writeFrames = static_cast<std::size_t>(std::lround(sampleRate * kWriteSeconds));
    // Keep the server's own buffer short so the player's buffer is what sets the latency.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(writeFrames * channels * 3 * sizeof(float));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Before the connection: the sound library's own thread, which carries our writes to the
    // server, is started by it and inherits the priority. Without the right to it, both run as
    // ordinary threads.
    requestRealtimeScheduling(kDeviceThreadPriority);
    // The stream's channels come in WAV order (L R C LFE, then pairs); the default map stops at 6.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX);
    DeviceStream stream;
    std::string why;
    if (!stream.open(spec, map, attr, &why)) {
        failure_ = "the sound server refused the playback stream (" + why + ")";
        failed_.store(true, std::memory_order_release);
        return;
    }
    PlayoutBuffer& buffer = *buffer_;
    std::vector<float> block(writeFrames * channels);
    const std::size_t bytes = block.size() * sizeof(float);
    bool drain = false;
    for (;;) {
        if (stopping_.load(std::memory_order_acquire)) {
            drain = draining_.load(std::memory_order_acquire);
            if (!drain || buffer.finished()) break;
        }
        double held = 0.0;
        if (!stream.waitForRoom(bytes, &held, &why)) break;
        buffer.render(block.data(), writeFrames, held, now());
        if (!stream.write(block.data(), bytes, &why)) break;
    }
    if (!why.empty()) {
        failure_ = "playback failed (" + why + ")";
        failed_.store(true, std::memory_order_release);
        drain = false;
    }
    if (drain) stream.drain();
}

}  // namespace tidewarden::cli
