/*
 * Lists PulseAudio's input sources and records one of them into the ring. Listing runs a private
 * main loop on the calling thread until the server has sent its list. Recording opens a blocking
 * stream, and `start` launches a thread that reads one block at a time, separates the channels and
 * pushes them to the ring. `stop` ends that thread and has to come before the stream is freed,
 * which the destructor takes care of.
 */
#include "cli/InputCapture.h"

#include "audio/RingWriter.h"

#include <pulse/context.h>
#include <pulse/channelmap.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

namespace tidewarden::cli {
namespace {

constexpr const char* kClientName = "tidewarden";

// Filled by onSourceInfo while listInputSources waits on it. Both run on the same thread, since
// the callback is called from within pa_mainloop_iterate, so no lock is needed.
struct ListState {
    std::vector<InputSourceInfo> sources;
    bool done = false, failed = false;
};

// Called once per source with `eol` 0, then a last time with a positive value at the end of the
// list or a negative one on failure. That last call carries no source, so `info` must not be
// touched before `eol` is checked.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* state = static_cast<ListState*>(user);
    if (eol != 0) {
        state->failed = eol < 0;
        state->done = true;
        return;
    }
    state->sources.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

}  // namespace

std::optional<std::vector<InputSourceInfo>> listInputSources(std::string* error) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), kClientName);
    ListState state;
    bool requested = false, ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0;
    // Steps the connection forward: wait until the context is ready, request the list once, then
    // iterate until the callback sets `done`. A lost connection or a failed call clears `ok` and
    // ends the loop.
    while (ok && !state.done) {
        const auto contextState = pa_context_get_state(context);
        if (!PA_CONTEXT_IS_GOOD(contextState)) ok = false;
        else if (contextState == PA_CONTEXT_READY && !requested) {
            pa_operation* op = pa_context_get_source_info_list(context, onSourceInfo, &state);
            // Dropping the reference does not cancel the request; the context goes on with it.
            if (op == nullptr) ok = false;
            else pa_operation_unref(op);
            requested = true;
        }
        if (ok && pa_mainloop_iterate(loop, 1, nullptr) < 0) ok = false;
    }
    // The reason has to be read before the context is released below.
    if (!ok || state.failed) *error = "no sound server answers (" + std::string(pa_strerror(pa_context_errno(context))) + ")";
    // The context works through the loop's API, so it goes first and the loop last.
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    if (!ok || state.failed) return std::nullopt;
    return state.sources;
}

std::unique_ptr<InputCapture> InputCapture::open(AudioRing& ring, const std::string& device, std::uint32_t sampleRate,
                                                 std::size_t channels, std::uint8_t layout, std::string* error) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = sampleRate;
    spec.channels = static_cast<std::uint8_t>(channels);
    // Small fragments: each read returns about one block, so blocks reach the ring at the
    // device's pace instead of in bursts.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // In bytes: for stereo, 480 frames × 2 channels × 4 bytes = 3840.
    attr.fragsize = static_cast<std::uint32_t>(kBlockFrames * channels * sizeof(float));
    int code = 0;
    // The stream's channels go out in WAV order (L R C LFE, then pairs); the default map stops at 6.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_WAVEEX);
    pa_simple* stream =
        pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, device.c_str(), "shared input", &spec, &map, &attr, &code);
    // There is no stream to ask about the failure, so the reason comes from `code`.
    if (stream == nullptr) {
        *error = "the audio input " + device + " cannot be opened (" + pa_strerror(code) + "); --input list shows the inputs";
        return nullptr;
    }
    // The new object takes over the stream and frees it in its destructor.
    return std::unique_ptr<InputCapture>(new InputCapture(ring, stream, channels, layout));
}

InputCapture::InputCapture(AudioRing& ring, void* stream, std::size_t channels, std::uint8_t layout)
    : ring_(ring), stream_(stream), channels_(channels), layout_(layout), interleaved_(kBlockFrames * channels),
      planar_(channels, std::vector<float>(kBlockFrames)) {
    // These pointers stay valid only as long as the channel vectors are not resized.
    for (auto& channel : planar_) pointers_.push_back(channel.data());
}

InputCapture::~InputCapture() {
    stop();
    pa_simple_free(static_cast<pa_simple*>(stream_));
}

void InputCapture::start() {
    // A second start changes nothing; assigning to `thread_` while it is still joinable would end
    // the program. The flag stays set after a failed read, so starting again takes a stop first.
    if (running_.exchange(true)) return;
    ring_.setFormat(channels_, layout_);
    thread_ = std::thread([this] { run(); });
}

// The flag is looked at between reads, so the join waits for the read in progress, about 10 ms at
// 48 kHz while the device delivers. It does nothing if no thread was started.
void InputCapture::stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

// The capture thread: pa_simple_read blocks until a whole block has been recorded.
void InputCapture::run() {
    auto* stream = static_cast<pa_simple*>(stream_);
    int code = 0;
    while (running_.load(std::memory_order_relaxed)) {
        if (pa_simple_read(stream, interleaved_.data(), interleaved_.size() * sizeof(float), &code) < 0) {
            // The thread ends here, and no further block reaches the ring from it.
            failed_.store(true, std::memory_order_release);
            return;
        }
        // Samples arrive frame by frame: in stereo, frame 2 of channel 1 sits at index 2 × 2 + 1 =
        // 5.
        for (std::size_t f = 0; f < kBlockFrames; ++f)
            for (std::size_t c = 0; c < channels_; ++c) planar_[c][f] = interleaved_[f * channels_ + c];
        pushPlanar(ring_, pointers_.data(), channels_, kBlockFrames);
    }
}

}  // namespace tidewarden::cli
