#include "audio/ComputerAudioCapture.h"

#include "audio/SoundServerConnection.h"
#include "audio/SoundServerStream.h"
#include "audio/StreamAttachment.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tidewarden::audio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockFrames = 480;  // a silent block, and the recording's fragment: 10 ms at 48 kHz
constexpr std::size_t kMaxFrames = 8192;   // the longest block handed to the callback
constexpr std::size_t kFrameBytes = 2 * sizeof(float);
constexpr const char* kStreamName = "computer audio";
constexpr const char* kConnecting = kConnectingStep;
constexpr const char* kReading = "Reading the capture stream";
constexpr const char* kFindingOutput = "Finding the output device";
constexpr const char* kOpening = "Opening the capture stream";
constexpr const char* kRecording = "Recording the output";

std::string failureText(const char* step, int code) { return soundServerFailure(step, code).text(); }

// What the controlling thread and the capture thread share.
struct CaptureShared {
    using Callback = ComputerAudioCapture::Callback;
    using Options = ComputerAudioCapture::Options;
    using State = ComputerAudioCapture::State;
    using Status = ComputerAudioCapture::Status;

    Callback callback;
    void* context;
    Options options;
    std::atomic<double> rate{48000.0};
    std::unique_ptr<SoundServerLoop> loop;  // made by start(), freed by stop() once the thread has ended
    std::thread thread;
    std::atomic<bool> stopping{false}, retry{false}, ended{false};
    // Scratch for de-interleaving, and two silent sides (distinct, as a stereo recording's are).
    std::vector<float> left = std::vector<float>(kMaxFrames), right = std::vector<float>(kMaxFrames);
    const std::vector<float> silentLeft = std::vector<float>(kMaxFrames), silentRight = std::vector<float>(kMaxFrames);

    mutable std::mutex statusLock;  // never taken on the way to the callback
    Status status;

    double announcedRate = 0;  // capture thread: the rate last given to options.onRate

    // Capture thread: the rate of the blocks from now on, when it is new.
    void announceRate() {
        const double now = rate.load(std::memory_order_relaxed);
        if (now == announcedRate) return;
        announcedRate = now;
        if (options.onRate != nullptr) options.onRate(options.rateContext, now);
    }

    // Capture thread: one block to the callback, its rate announced first when it is new.
    void deliver(const float* l, const float* r, int frames) {
        announceRate();
        callback(context, l, r, frames);
    }

    void setStatus(State state, const std::string& output, const std::string& error) {
        const std::lock_guard guard(statusLock);
        if (status.state == state && status.output == output && status.error == error) return;
        status.state = state;
        status.output = output;
        status.error = error;
        ++status.changes;
    }
};

// Everything on the capture thread: one pa_mainloop (the shared one, so other threads can wake it),
// a connection when there is one, and the record stream on the default output's monitor. Callbacks
// of libpulse only note what happened when tearing down from inside them would be unsafe; the loop
// acts on it after dispatching.
class CaptureThread {
public:
    explicit CaptureThread(CaptureShared& impl) : impl_(impl) {}
    ~CaptureThread() { dropConnection(); }
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;

    void run() {
        beginSilence(Clock::now());
        while (!impl_.stopping.load()) {
            const auto now = Clock::now();
            if (impl_.retry.exchange(false)) {
                if (!connection_) nextConnect_ = now;
                else if (connected_) lookAgain();
            }
            if (contextDead_) lose(now, failureText(connected_ ? kReading : kConnecting, deadCode_));
            if (streamDead_) {
                // The recorded output went away (the stream may not move) or the server refused the
                // stream: the events that come with it, or this later look, find the next output.
                // Should the look find the same output, the server ended a recording it could
                // have kept: that is a refusal, said as one (see open).
                endedSink_ = sink_;
                endedCode_ = pa_context_errno(context());
                if (endedCode_ == PA_OK) endedCode_ = PA_ERR_KILLED;
                closeStream(now);
                lookAt_ = now + kLookAgainAfterFailure;
            }
            if (!connection_ && now >= nextConnect_) connect(now);
            if (connection_ && !connected_ && now >= connection_->deadline())
                lose(now, failureText(kConnecting, PA_ERR_TIMEOUT));
            if (connected_ && now >= lookAt_) {
                lookAt_ = Clock::time_point::max();
                lookAgain();
            }

            auto wake = std::min(paceSilence(now), now + std::chrono::seconds(1));
            if (!connection_) wake = std::min(wake, nextConnect_);
            else if (!connected_) wake = std::min(wake, connection_->deadline());
            if (connected_) wake = std::min(wake, lookAt_);
            const auto timeout = std::max(std::chrono::microseconds(0),
                                          std::chrono::duration_cast<std::chrono::microseconds>(wake - Clock::now()));
            if (!impl_.loop->runOnce(timeout)) {
                impl_.setStatus(ComputerAudioCapture::State::failed, {},
                                failureText("Running the capture", PA_ERR_INTERNAL));
                return;
            }
        }
    }

private:
    static constexpr auto kLookAgainAfterFailure = std::chrono::milliseconds(500);

    // --- the connection -------------------------------------------------------------------------
    pa_context* context() const { return connection_ ? connection_->context() : nullptr; }

    // Asks the server once, within the connection's patience. No server running is an answer (none
    // is ever started), and the next attempt asks again.
    void connect(Clock::time_point now) {
        connection_.emplace(*impl_.loop, impl_.options.connectPatience);
        connected_ = contextDead_ = false;
        if (context() != nullptr) pa_context_set_state_callback(context(), &CaptureThread::onContextState, this);
        SoundServerFailure failure;
        if (!connection_->connect(failure)) lose(now, failure.text());
    }

    // The connection failed or broke: silence, the reason for the user, and another attempt later.
    void lose(Clock::time_point now, const std::string& why) {
        dropConnection();
        beginSilence(now);
        impl_.setStatus(ComputerAudioCapture::State::failed, {}, why);
        nextConnect_ = now + impl_.options.retryAfter;
    }

    void dropConnection() {
        closeStream(Clock::now());
        cancel(query_);
        if (!connection_) return;
        connection_.reset();  // leaves without waiting for an answer
        connected_ = contextDead_ = false;
        again_ = false;
        lookAt_ = Clock::time_point::max();
    }

    static void onContextState(pa_context* context, void* self) {
        auto& t = *static_cast<CaptureThread*>(self);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                t.connected_ = true;
                pa_context_set_subscribe_callback(context, &CaptureThread::onEvent, &t);
                const auto mask =
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
                if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
                t.lookAgain();
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                t.contextDead_ = true;
                t.deadCode_ = pa_context_errno(context);
                if (t.deadCode_ == PA_OK) t.deadCode_ = PA_ERR_CONNECTIONTERMINATED;
                break;
            default: break;
        }
    }

    // A default output chosen, an output added or removed: look at the default output again.
    static void onEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE)
            static_cast<CaptureThread*>(self)->lookAgain();
    }

    // --- the default output -----------------------------------------------------------------------
    // One look at a time (server information, then the default output's information); events that
    // arrive meanwhile make it look once more when it is done.
    void lookAgain() {
        if (!connected_) return;
        if (query_ != nullptr) {
            again_ = true;
            return;
        }
        again_ = false;
        query_ = pa_context_get_server_info(context(), &CaptureThread::onServerInfo, this);
        if (query_ == nullptr) refused();
    }

    // The server would not take a request: the connection is as good as lost.
    void refused() {
        contextDead_ = true;
        deadCode_ = pa_context_errno(context());
    }

    // Ends the look under way; true when another was asked for meanwhile (and is now started), so
    // what this one found is already out of date.
    bool endLook() {
        pa_operation_unref(query_);
        query_ = nullptr;
        if (!again_) return false;
        lookAgain();
        return true;
    }

    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
        auto& t = *static_cast<CaptureThread*>(self);
        const std::string sink = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
        if (t.endLook()) return;
        if (sink.empty()) {
            t.noOutput(failureText(kFindingOutput, PA_ERR_NOENTITY));
            return;
        }
        if (t.stream_ != nullptr && t.sink_ == sink) return;  // already recording it, or about to
        t.found_ = {};
        t.query_ = pa_context_get_sink_info_by_name(context, sink.c_str(), &CaptureThread::onSinkInfo, &t);
        if (t.query_ == nullptr) t.refused();
    }

    struct Output {
        std::string sink, monitor, description;
        std::uint32_t index = PA_INVALID_INDEX, rate = 0;
    };

    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
        auto& t = *static_cast<CaptureThread*>(self);
        if (eol == 0 && info != nullptr) {
            t.found_.sink = info->name != nullptr ? info->name : "";
            t.found_.monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
            t.found_.description =
                info->description != nullptr && *info->description != '\0' ? info->description : t.found_.sink;
            t.found_.index = info->index;
            t.found_.rate = info->sample_spec.rate;
            return;
        }
        if (t.endLook()) return;
        // The default output vanished between the two questions: its removal brings another look.
        if (t.found_.monitor.empty()) {
            t.noOutput(failureText(kFindingOutput, PA_ERR_NOENTITY));
            return;
        }
        t.open(t.found_);
    }

    // --- the record stream ------------------------------------------------------------------------
    void open(const Output& output) {
        const auto now = Clock::now();
        closeStream(now);
        if (!endedSink_.empty() && endedSink_ == output.sink) {
            // The output is still there and still the default: its recording was refused. Silence,
            // the server's reason, and another try after a while rather than at once.
            endedSink_.clear();
            impl_.setStatus(ComputerAudioCapture::State::refused, {}, failureText(kRecording, endedCode_));
            lookAt_ = now + impl_.options.retryAfter;
            return;
        }
        endedSink_.clear();
        // Stereo (WAV order is L R) at the output's own rate, so the server converts nothing.
        const std::uint32_t rate = streamShapeValid(output.rate, 2) ? output.rate : 48000;
        stream_ = newFloatStream(context(), kStreamName, rate, 2);
        if (stream_ == nullptr) {
            noOutput(failureText(kOpening, pa_context_errno(context())));
            return;
        }
        sink_ = output.sink;
        recording_ = output;
        recording_.rate = rate;
        verified_ = false;
        pa_stream_set_state_callback(stream_, &CaptureThread::onStreamState, this);
        pa_stream_set_read_callback(stream_, &CaptureThread::onRead, this);
        pa_stream_set_moved_callback(stream_, &CaptureThread::onMoved, this);
        // Fragments of one block, so audio leaves at the device's pace instead of in bursts. The
        // stream stays on this monitor (a name, never an alias): when its output goes away the
        // server ends the stream instead of moving it to another source (a microphone), and this
        // thread opens the next.
        if (const int code = connectRecordStream(stream_, output.monitor, kBlockFrames * kFrameBytes); code != PA_OK) {
            closeStream(now);
            impl_.setStatus(ComputerAudioCapture::State::refused, {}, failureText(kOpening, code));
            lookAt_ = now + impl_.options.retryAfter;
        }
    }

    void closeStream(Clock::time_point now) {
        monitorCheck_.cancel();
        streamDead_ = false;
        if (stream_ == nullptr) return;
        disconnectStream(stream_);
        sink_.clear();
        verified_ = false;
        beginSilence(now);
    }

    // Nothing to record: silence, the reason, and another look after a while even if no event
    // comes (an output can appear without one reaching this client).
    void noOutput(const std::string& why) {
        const auto now = Clock::now();
        closeStream(now);
        endedSink_.clear();
        impl_.setStatus(ComputerAudioCapture::State::noOutput, {}, why);
        lookAt_ = std::min(lookAt_, now + impl_.options.retryAfter);
    }

    static void onStreamState(pa_stream* stream, void* self) {
        auto& t = *static_cast<CaptureThread*>(self);
        if (stream != t.stream_) return;
        switch (pa_stream_get_state(stream)) {
            case PA_STREAM_READY: t.verify(); break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED: t.streamDead_ = true; break;
            default: break;
        }
    }

    static void onMoved(pa_stream* stream, void* self) {
        auto& t = *static_cast<CaptureThread*>(self);
        if (stream != t.stream_) return;
        t.verified_ = false;
        t.beginSilence(Clock::now());
        t.verify();
    }

    // Only a monitor is ever recorded: what the stream is connected to is asked before a single
    // sample is handed out, whatever the server did with the source it was given.
    void verify() {
        if (!monitorCheck_.start(context(), stream_, recording_.index)) streamDead_ = true;
    }

    static void onChecked(void* self, bool isMonitor) {
        auto& t = *static_cast<CaptureThread*>(self);
        if (t.stream_ == nullptr || pa_stream_get_state(t.stream_) != PA_STREAM_READY) return;
        if (!isMonitor) {
            t.noOutput(
                SoundServerFailure{kOpening, "the server offered a source that is not the output's monitor"}.text());
            t.lookAt_ = Clock::now() + kLookAgainAfterFailure;
            return;
        }
        t.verified_ = true;
        t.impl_.rate.store(static_cast<double>(t.recording_.rate));
        // Said at once, not with the first block: an idle output may deliver nothing for a while,
        // and the rate is already known.
        t.impl_.announceRate();
        // From here on the monitor sets the pace, even while it has nothing to deliver (an idle
        // output that the server suspended plays nothing, and the stream says so).
        t.silent_ = false;
        t.impl_.setStatus(ComputerAudioCapture::State::recording, t.recording_.description, {});
    }

    // The recorded audio, de-interleaved into blocks of at most kMaxFrames. Nothing here allocates
    // or locks.
    static void onRead(pa_stream* stream, std::size_t, void* self) {
        auto& t = *static_cast<CaptureThread*>(self);
        auto& impl = t.impl_;
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            if (stream == t.stream_ && t.verified_) {
                const std::size_t frames = bytes / kFrameBytes;
                const auto* in = static_cast<const float*>(data);
                for (std::size_t done = 0; done < frames;) {
                    const std::size_t n = std::min(kMaxFrames, frames - done);
                    if (in == nullptr) {  // a hole in the recording: silence of its length
                        impl.deliver(impl.silentLeft.data(), impl.silentRight.data(), static_cast<int>(n));
                    } else {
                        const float* frame = in + 2 * done;
                        for (std::size_t i = 0; i < n; ++i) {
                            impl.left[i] = frame[2 * i];
                            impl.right[i] = frame[2 * i + 1];
                        }
                        impl.deliver(impl.left.data(), impl.right.data(), static_cast<int>(n));
                    }
                    done += n;
                }
            }
            pa_stream_drop(stream);
        }
    }

    // --- silence while nothing is recorded -----------------------------------------------------
    void beginSilence(Clock::time_point now) {
        if (silent_) return;
        silent_ = true;
        silenceFrom_ = now;
        silenceFrames_ = 0;
    }

    // Hands out the silent blocks that are due at the current rate; when the next one is due.
    Clock::time_point paceSilence(Clock::time_point now) {
        if (!silent_) return Clock::time_point::max();
        const double rate = impl_.rate.load();
        const double due = std::chrono::duration<double>(now - silenceFrom_).count() * rate;
        // Held up for more than a second (a suspended machine): count from now instead of bursting.
        if (due > static_cast<double>(silenceFrames_) + rate) {
            silenceFrom_ = now;
            silenceFrames_ = 0;
        } else {
            while (static_cast<double>(silenceFrames_ + kBlockFrames) <= due &&
                   !impl_.stopping.load(std::memory_order_relaxed)) {
                impl_.deliver(impl_.silentLeft.data(), impl_.silentRight.data(), static_cast<int>(kBlockFrames));
                silenceFrames_ += kBlockFrames;
            }
        }
        const auto next = std::chrono::duration<double>(static_cast<double>(silenceFrames_ + kBlockFrames) / rate);
        return silenceFrom_ + std::chrono::duration_cast<Clock::duration>(next);
    }

    static void cancel(pa_operation*& op) {
        if (op == nullptr) return;
        pa_operation_cancel(op);
        pa_operation_unref(op);
        op = nullptr;
    }

    CaptureShared& impl_;

    std::optional<SoundServerConnection> connection_;
    bool connected_ = false, contextDead_ = false;
    int deadCode_ = PA_OK;
    Clock::time_point nextConnect_{};

    pa_operation* query_ = nullptr;  // the look at the default output under way
    bool again_ = false;             // look once more when it is done
    Output found_;
    Clock::time_point lookAt_ = Clock::time_point::max();

    pa_stream* stream_ = nullptr;
    std::string sink_;  // the output whose monitor stream_ records
    Output recording_;
    bool streamDead_ = false, verified_ = false;
    MonitorCheck monitorCheck_{&CaptureThread::onChecked, this};
    std::string endedSink_;  // the output whose recording the server ended, until the next look
    int endedCode_ = PA_OK;

    bool silent_ = false;
    Clock::time_point silenceFrom_{};
    std::uint64_t silenceFrames_ = 0;
};

}  // namespace

struct ComputerAudioCapture::Impl : CaptureShared {
    void run() {
        {
            CaptureThread capture(*this);
            capture.run();
        }
        ended.store(true);
    }
};

bool ComputerAudioCapture::isSupported() { return soundServerAnswers(); }

ComputerAudioCapture::ComputerAudioCapture(Callback callback, void* context)
    : ComputerAudioCapture(callback, context, Options()) {}

ComputerAudioCapture::ComputerAudioCapture(Callback callback, void* context, Options options) : impl(new Impl) {
    impl->callback = callback;
    impl->context = context;
    impl->options = options;
}

ComputerAudioCapture::~ComputerAudioCapture() { stop(); }

bool ComputerAudioCapture::start(std::string& error) {
    if (isRunning()) return true;
    stop();  // a thread that ended on its own is joined before the next one starts
    impl->loop = std::make_unique<SoundServerLoop>();
    if (!impl->loop->valid()) {
        impl->loop.reset();
        error = failureText("Starting the capture", PA_ERR_INTERNAL);
        return false;
    }
    impl->stopping.store(false);
    impl->retry.store(false);
    impl->announcedRate = 0;  // a new run announces its rate before its first block
    impl->ended.store(false);
    impl->setStatus(State::connecting, {}, {});
    try {
        impl->thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "tw-capture");  // for top -H and profilers
            impl->run();
        });
    } catch (const std::system_error& e) {
        impl->loop.reset();
        impl->setStatus(State::stopped, {}, {});
        error = SoundServerFailure{"Starting the capture", e.what()}.text();
        return false;
    }
    return true;
}

void ComputerAudioCapture::stop() {
    if (!impl->thread.joinable()) return;
    impl->stopping.store(true);
    // The thread waits in poll() only: woken, it leaves its loop and closes the connection without
    // waiting for any answer.
    impl->loop->wakeup();
    impl->thread.join();
    impl->loop.reset();
    impl->setStatus(State::stopped, {}, {});
}

void ComputerAudioCapture::retryNow() {
    if (!impl->thread.joinable()) return;
    impl->retry.store(true);
    impl->loop->wakeup();
}

bool ComputerAudioCapture::isRunning() const { return impl->thread.joinable() && !impl->ended.load(); }

double ComputerAudioCapture::sampleRate() const { return impl->rate.load(); }

ComputerAudioCapture::Status ComputerAudioCapture::status() const {
    const std::lock_guard guard(impl->statusLock);
    return impl->status;
}

}  // namespace tidewarden::audio
