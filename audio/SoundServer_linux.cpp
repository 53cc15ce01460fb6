#include "audio/SoundServer.h"

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace tidewarden {
namespace {

constexpr const char* kClientName = "tidewarden";
constexpr const char* kConnecting = "Connecting to the sound server";

using Clock = std::chrono::steady_clock;

// While someone may cancel, the loop looks at the flag at least this often.
constexpr auto kCancelCheck = std::chrono::milliseconds(20);

// One connection on a main loop of its own, driven by the calling thread until a deadline (or until
// *cancel is set).
class Connection {
public:
    explicit Connection(const std::atomic<bool>* cancel = nullptr)
        : loop_(pa_mainloop_new()),
          context_(loop_ ? pa_context_new(pa_mainloop_get_api(loop_), kClientName) : nullptr),
          deadline_(Clock::now() + std::chrono::milliseconds(kSoundServerPatienceMs)), cancel_(cancel) {}
    ~Connection() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() const { return context_; }
    pa_mainloop* loop() const { return loop_; }

    // Ready to ask, or false with the failure ("Connecting to the sound server").
    bool connect(SoundServerFailure& failure) {
        failure.step = kConnecting;
        if (context_ == nullptr) {
            failure.reason = pa_strerror(PA_ERR_INTERNAL);
            return false;
        }
        // Never start a server just to ask it something: none running is an answer.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure.reason = pa_strerror(pa_context_errno(context_));
            return false;
        }
        return runUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, failure);
    }

    // Runs the loop until done() holds; false (with failure.reason) when the connection failed or
    // the deadline passed first.
    template <typename Done>
    bool runUntil(Done done, SoundServerFailure& failure) {
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                failure.reason = pa_strerror(pa_context_errno(context_));
                return false;
            }
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
            if (left <= 0 || (cancel_ != nullptr && cancel_->load())) {
                failure.reason = pa_strerror(PA_ERR_TIMEOUT);
                return false;
            }
            if (cancel_ != nullptr) left = std::min<long long>(left, std::chrono::microseconds(kCancelCheck).count());
            if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                failure.reason = pa_strerror(PA_ERR_INTERNAL);
                return false;
            }
        }
        return true;
    }

    // Runs an introspection request to its end; `started` is the request's operation (null when it
    // could not be sent) and `finished` is set by its callback.
    bool await(pa_operation* started, const bool& finished, SoundServerFailure& failure) {
        if (started == nullptr) {
            failure.reason = pa_strerror(pa_context_errno(context_));
            return false;
        }
        const bool ok = runUntil([&finished] { return finished; }, failure);
        if (!ok) pa_operation_cancel(started);
        pa_operation_unref(started);
        return ok;
    }

private:
    pa_mainloop* const loop_;
    pa_context* const context_;
    const Clock::time_point deadline_;
    const std::atomic<bool>* const cancel_;
};

// State of a list or lookup request, filled by its callback on the main loop.
template <typename Value>
struct Request {
    Value value{};
    bool finished = false, found = false, failed = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* request = static_cast<Request<std::vector<SoundSource>>*>(user);
    if (eol != 0) {
        request->failed = eol < 0;
        request->finished = true;
        return;
    }
    request->value.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

// An empty name or one of the server's aliases (@DEFAULT_SOURCE@ and the like) stands for whatever
// the server's default is; any other name is one source.
bool namesOneSource(const std::string& source) { return !source.empty() && source.front() != '@'; }

}  // namespace

bool soundServerAnswers(const std::atomic<bool>* cancel) {
    Connection connection(cancel);
    SoundServerFailure failure;
    return connection.connect(failure);
}

bool listSoundSources(std::vector<SoundSource>& sources, SoundServerFailure& failure) {
    Connection connection;
    if (!connection.connect(failure)) return false;
    failure.step = "Listing the sources";
    Request<std::vector<SoundSource>> request;
    if (!connection.await(pa_context_get_source_info_list(connection.context(), onSource, &request), request.finished,
                          failure))
        return false;
    if (request.failed) {
        failure.reason = pa_strerror(pa_context_errno(connection.context()));
        return false;
    }
    sources = std::move(request.value);
    return true;
}

namespace {

struct ServerAnswer {
    SoundServerSummary summary;
    std::string defaultSink;
    bool finished = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* answer = static_cast<ServerAnswer*>(user);
    if (info != nullptr) {
        answer->summary.server = std::string(info->server_name ? info->server_name : "") + " " +
                                 (info->server_version ? info->server_version : "");
        answer->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    }
    answer->finished = true;
}

void onDefaultSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* answer = static_cast<ServerAnswer*>(user);
    if (eol != 0) {
        answer->finished = true;
        return;
    }
    answer->summary.defaultOutput = info->description && *info->description ? info->description : (info->name ? info->name : "");
    answer->summary.outputRate = info->sample_spec.rate;
}

}  // namespace

bool summarizeSoundServer(SoundServerSummary& summary, SoundServerFailure& failure) {
    Connection connection;
    if (!connection.connect(failure)) return false;
    failure.step = "Asking the sound server";
    ServerAnswer answer;
    if (!connection.await(pa_context_get_server_info(connection.context(), onServerInfo, &answer), answer.finished, failure))
        return false;
    if (!answer.defaultSink.empty()) {
        answer.finished = false;
        if (!connection.await(pa_context_get_sink_info_by_name(connection.context(), answer.defaultSink.c_str(), onDefaultSink, &answer),
                              answer.finished, failure))
            return false;
    }
    summary = answer.summary;
    return true;
}

struct SoundRecorder::Stream {
    explicit Stream(const std::atomic<bool>* cancel) : connection(cancel) {}
    Connection connection;
    pa_stream* stream = nullptr;
    ~Stream() {
        if (stream == nullptr) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};

std::unique_ptr<SoundRecorder> SoundRecorder::open(const Format& format, Callback callback, void* context,
                                                   SoundServerFailure& failure, const std::atomic<bool>* cancel) {
    auto s = std::make_unique<Stream>(cancel);
    if (!s->connection.connect(failure)) return nullptr;
    failure.step = "Opening the capture stream";
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || format.blockFrames == 0) {
        failure.reason = pa_strerror(PA_ERR_INVALID);
        return nullptr;
    }
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = format.sampleRate;
    spec.channels = static_cast<std::uint8_t>(format.channels);
    // The default map stops at 6 channels; WAV order covers every count (and is L R for stereo).
    pa_channel_map map;
    pa_channel_map_init_extend(&map, static_cast<unsigned>(format.channels), PA_CHANNEL_MAP_WAVEEX);
    pa_context* const c = s->connection.context();
    s->stream = pa_stream_new(c, format.streamName.c_str(), &spec, &map);
    if (s->stream == nullptr) {
        failure.reason = pa_strerror(pa_context_errno(c));
        return nullptr;
    }
    // Small fragments: each read brings about one block, so blocks leave at the device's pace
    // instead of in bursts.
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(format.blockFrames * format.channels * sizeof(float));
    // A named source is never exchanged by the server's stream rescue (an interface unplugged would
    // otherwise be replaced by the default input): its stream ends with it instead.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (namesOneSource(format.source) ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(s->stream, format.source.empty() ? nullptr : format.source.c_str(), &attr, flags) < 0) {
        failure.reason = pa_strerror(pa_context_errno(c));
        return nullptr;
    }
    pa_stream* const stream = s->stream;
    const bool ready = s->connection.runUntil(
        [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, failure);
    if (!ready) return nullptr;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        failure.reason = pa_strerror(pa_context_errno(c));
        return nullptr;
    }
    // PipeWire's PulseAudio server records from the default input when the named one does not
    // exist, where PulseAudio refuses: the input asked for, or none. (The server's own aliases,
    // @DEFAULT_SOURCE@ and the like, stand for another name by design.)
    const char* const opened = pa_stream_get_device_name(stream);
    if (namesOneSource(format.source) && (opened == nullptr || format.source != opened)) {
        failure.reason = pa_strerror(PA_ERR_NOENTITY);
        return nullptr;
    }
    return std::unique_ptr<SoundRecorder>(new SoundRecorder(std::move(s), format, callback, context));
}

SoundRecorder::SoundRecorder(std::unique_ptr<Stream> stream, const Format& format, Callback callback, void* context)
    : stream_(std::move(stream)), callback_(callback), context_(context), channels_(format.channels),
      blockFrames_(format.blockFrames), interleaved_(format.blockFrames * format.channels),
      planar_(format.channels, std::vector<float>(format.blockFrames)),
      source_(namesOneSource(format.source) ? format.source : std::string()) {
    for (const auto& channel : planar_) pointers_.push_back(channel.data());
}

SoundRecorder::~SoundRecorder() { stop(); }

void SoundRecorder::start() {
    if (running_.exchange(true)) return;
    pa_stream_set_read_callback(stream_->stream, &SoundRecorder::onRead, this);
    pa_stream_set_moved_callback(stream_->stream, &SoundRecorder::onMoved, this);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tw-input");  // for top -H and profilers
        run();
    });
}

void SoundRecorder::stop() {
    running_.store(false);
    // The thread waits in poll() only: woken, it sees the flag and ends.
    pa_mainloop_wakeup(stream_->connection.loop());
    if (thread_.joinable()) thread_.join();
}

// The capture thread: the loop waits for the server and runs onRead with what it recorded.
void SoundRecorder::run() {
    pa_mainloop* const loop = stream_->connection.loop();
    pa_context* const context = stream_->connection.context();
    while (running_.load(std::memory_order_relaxed)) {
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
            !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_->stream)) || moved_) {
            failed_.store(true, std::memory_order_release);
            return;
        }
    }
}

// On the capture thread: a server that moves a stream it was told to keep (some do, for a source
// that goes away) has taken it to another source, which is never recorded in the named one's place.
void SoundRecorder::onMoved(pa_stream* stream, void* self) {
    auto& r = *static_cast<SoundRecorder*>(self);
    const char* const now = pa_stream_get_device_name(stream);
    if (!r.source_.empty() && (now == nullptr || r.source_ != now)) {
        r.moved_ = true;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
    }
}

// On the capture thread: whole blocks, de-interleaved, go to the callback; a partial one waits for
// the next read. Nothing here allocates.
void SoundRecorder::onRead(pa_stream* stream, std::size_t, void* self) {
    auto& r = *static_cast<SoundRecorder*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        const auto* in = static_cast<const float*>(data);  // null for a hole: silence of its length
        const std::size_t floats = bytes / sizeof(float);
        for (std::size_t done = 0; done < floats;) {
            const std::size_t n = std::min(floats - done, r.interleaved_.size() - r.filled_);
            if (in != nullptr) std::copy(in + done, in + done + n, r.interleaved_.begin() + static_cast<std::ptrdiff_t>(r.filled_));
            else std::fill_n(r.interleaved_.begin() + static_cast<std::ptrdiff_t>(r.filled_), n, 0.0f);
            r.filled_ += n;
            done += n;
            if (r.filled_ < r.interleaved_.size()) continue;
            r.filled_ = 0;
            for (std::size_t f = 0; f < r.blockFrames_; ++f)
                for (std::size_t c = 0; c < r.channels_; ++c) r.planar_[c][f] = r.interleaved_[f * r.channels_ + c];
            r.callback_(r.context_, r.pointers_.data(), r.channels_, r.blockFrames_);
        }
        pa_stream_drop(stream);
    }
}

}  // namespace tidewarden
