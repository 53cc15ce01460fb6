#include "audio/SoundServer.h"

#include "audio/SoundServerConnection.h"
#include "audio/SoundServerStream.h"
#include "audio/StreamAttachment.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pthread.h>

#include <algorithm>

namespace tidewarden::audio {
namespace {

// One connection on a main loop of its own, driven by the calling thread within the patience (or
// until *cancel is set).
struct Session {
    explicit Session(const std::atomic<bool>* cancel = nullptr)
        : connection(loop, std::chrono::milliseconds(kSoundServerPatienceMs), cancel) {}
    SoundServerLoop loop;
    SoundServerConnection connection;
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
    Session session(cancel);
    SoundServerFailure failure;
    return session.connection.awaitReady(failure);
}

bool listSoundSources(std::vector<SoundSource>& sources, SoundServerFailure& failure) {
    Session session;
    auto& connection = session.connection;
    if (!connection.awaitReady(failure)) return false;
    failure.step = "Listing the sources";
    Request<std::vector<SoundSource>> request;
    if (!connection.await(pa_context_get_source_info_list(connection.context(), onSource, &request), request.finished,
                          failure))
        return false;
    if (request.failed) {
        failure.reason = soundServerReason(pa_context_errno(connection.context()));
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
    answer->summary.defaultOutput =
        info->description && *info->description ? info->description : (info->name ? info->name : "");
    answer->summary.outputRate = info->sample_spec.rate;
}

}  // namespace

bool summarizeSoundServer(SoundServerSummary& summary, SoundServerFailure& failure) {
    Session session;
    auto& connection = session.connection;
    if (!connection.awaitReady(failure)) return false;
    failure.step = "Asking the sound server";
    ServerAnswer answer;
    if (!connection.await(pa_context_get_server_info(connection.context(), onServerInfo, &answer), answer.finished,
                          failure))
        return false;
    if (!answer.defaultSink.empty()) {
        answer.finished = false;
        if (!connection.await(pa_context_get_sink_info_by_name(connection.context(), answer.defaultSink.c_str(),
                                                               onDefaultSink, &answer),
                              answer.finished, failure))
            return false;
    }
    summary = answer.summary;
    return true;
}

struct SoundRecorder::Stream {
    explicit Stream(const std::atomic<bool>* cancel) : session(cancel) {}
    Session session;
    pa_stream* stream = nullptr;
    ~Stream() { disconnectStream(stream); }  // before the connection goes
};

std::unique_ptr<SoundRecorder> SoundRecorder::open(const Format& format, Callback callback, void* context,
                                                   SoundServerFailure& failure, const std::atomic<bool>* cancel) {
    auto s = std::make_unique<Stream>(cancel);
    auto& connection = s->session.connection;
    if (!connection.awaitReady(failure)) return nullptr;
    failure.step = "Opening the capture stream";
    if (!streamShapeValid(format.sampleRate, format.channels) || format.blockFrames == 0) {
        failure.reason = soundServerReason(PA_ERR_INVALID);
        return nullptr;
    }
    pa_context* const c = connection.context();
    s->stream = newFloatStream(c, format.streamName.c_str(), format.sampleRate, format.channels);
    if (s->stream == nullptr) {
        failure.reason = soundServerReason(pa_context_errno(c));
        return nullptr;
    }
    // A named source is never exchanged by the server's stream rescue: its stream ends with it.
    if (const int code =
            connectRecordStream(s->stream, format.source, format.blockFrames * format.channels * sizeof(float));
        code != PA_OK) {
        failure.reason = soundServerReason(code);
        return nullptr;
    }
    pa_stream* const stream = s->stream;
    const bool ready =
        connection.runUntil([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, failure);
    if (!ready) return nullptr;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        failure.reason = soundServerReason(pa_context_errno(c));
        return nullptr;
    }
    // PipeWire's PulseAudio server records from the default input when the named one does not
    // exist, where PulseAudio refuses: the input asked for, or none. (The server's own aliases,
    // @DEFAULT_SOURCE@ and the like, stand for another name by design.)
    if (namesOneSource(format.source) && !streamSitsOn(stream, format.source)) {
        failure.reason = soundServerReason(PA_ERR_NOENTITY);
        return nullptr;
    }
    return std::unique_ptr<SoundRecorder>(new SoundRecorder(std::move(s), format, callback, context));
}

SoundRecorder::SoundRecorder(std::unique_ptr<Stream> stream, const Format& format, Callback callback, void* context)
    : stream_(std::move(stream)),
      callback_(callback),
      context_(context),
      channels_(format.channels),
      blockFrames_(format.blockFrames),
      interleaved_(format.blockFrames * format.channels),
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
    stream_->session.loop.wakeup();
    if (thread_.joinable()) thread_.join();
}

// The capture thread: the loop waits for the server and runs onRead with what it recorded.
void SoundRecorder::run() {
    SoundServerLoop& loop = stream_->session.loop;
    pa_context* const context = stream_->session.connection.context();
    while (running_.load(std::memory_order_relaxed)) {
        if (!loop.runOnce(std::chrono::microseconds(-1)) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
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
    if (!r.source_.empty() && !streamSitsOn(stream, r.source_)) {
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
            if (in != nullptr)
                std::copy(in + done, in + done + n, r.interleaved_.begin() + static_cast<std::ptrdiff_t>(r.filled_));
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

}  // namespace tidewarden::audio
