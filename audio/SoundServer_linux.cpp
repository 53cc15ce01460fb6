#include "audio/SoundServer.h"

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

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

std::unique_ptr<SoundRecorder> SoundRecorder::open(const Format& format, Callback callback, void* context,
                                                   SoundServerFailure& failure) {
    failure.step = "Opening the capture stream";
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || format.blockFrames == 0) {
        failure.reason = pa_strerror(PA_ERR_INVALID);
        return nullptr;
    }
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = format.sampleRate;
    spec.channels = static_cast<std::uint8_t>(format.channels);
    // Small fragments: each read returns about one block, so blocks leave at the device's pace
    // instead of in bursts.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(format.blockFrames * format.channels * sizeof(float));
    // The default map stops at 6 channels; WAV order covers every count (and is L R for stereo).
    pa_channel_map map;
    pa_channel_map_init_extend(&map, static_cast<unsigned>(format.channels), PA_CHANNEL_MAP_WAVEEX);
    int code = 0;
    pa_simple* stream = pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD,
                                      format.source.empty() ? nullptr : format.source.c_str(), format.streamName.c_str(),
                                      &spec, &map, &attr, &code);
    if (stream == nullptr) {
        failure.reason = pa_strerror(code);
        return nullptr;
    }
    return std::unique_ptr<SoundRecorder>(new SoundRecorder(stream, format, callback, context));
}

SoundRecorder::SoundRecorder(pa_simple* stream, const Format& format, Callback callback, void* context)
    : stream_(stream), callback_(callback), context_(context), channels_(format.channels),
      blockFrames_(format.blockFrames), interleaved_(format.blockFrames * format.channels),
      planar_(format.channels, std::vector<float>(format.blockFrames)) {
    for (const auto& channel : planar_) pointers_.push_back(channel.data());
}

SoundRecorder::~SoundRecorder() {
    stop();
    pa_simple_free(stream_);
}

void SoundRecorder::start() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void SoundRecorder::stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

// The capture thread: pa_simple_read blocks until a whole block has been recorded.
void SoundRecorder::run() {
    int code = 0;
    while (running_.load(std::memory_order_relaxed)) {
        if (pa_simple_read(stream_, interleaved_.data(), interleaved_.size() * sizeof(float), &code) < 0) {
            failed_.store(true, std::memory_order_release);
            return;
        }
        for (std::size_t f = 0; f < blockFrames_; ++f)
            for (std::size_t c = 0; c < channels_; ++c) planar_[c][f] = interleaved_[f * channels_ + c];
        callback_(context_, pointers_.data(), channels_, blockFrames_);
    }
}

}  // namespace tidewarden
