#include "cli/Playback.h"

#include <pulse/channelmap.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tidewarden::cli {
namespace {

constexpr const char* kClientName = "tidewarden";
constexpr double kWriteSeconds = 0.01;  // one write to the device: 10 ms

pa_sample_spec floatSpec(std::uint32_t sampleRate, std::uint16_t channels) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = sampleRate;
    spec.channels = static_cast<std::uint8_t>(channels);
    return spec;
}

}  // namespace

std::unique_ptr<Playback> Playback::open(std::string* error) {
    // A short-lived connection answers whether a server is there before anything is received.
    const auto spec = floatSpec(48000, 2);
    int code = 0;
    pa_simple* probe = pa_simple_new(nullptr, kClientName, PA_STREAM_PLAYBACK, nullptr, "probe", &spec, nullptr, nullptr, &code);
    if (probe == nullptr) {
        *error = "no sound server answers for playback (" + std::string(pa_strerror(code)) + ")";
        return nullptr;
    }
    pa_simple_free(probe);
    // The device stream starts now, in the usual shape, so a device that is slow to start is
    // running by the time the first audio arrives; a different first format restarts it.
    std::unique_ptr<Playback> playback(new Playback());
    if (!playback->configure(48000, 2, error)) return nullptr;
    return playback;
}

Playback::~Playback() { stopThread(false); }

bool Playback::configure(std::uint32_t sampleRate, std::uint16_t channels, std::string* error) {
    if (channels == 0 || channels > PA_CHANNELS_MAX || sampleRate == 0 || sampleRate > PA_RATE_MAX) {
        *error = "the stream's format cannot be played on this computer";
        return false;
    }
    if (thread_.joinable() && sampleRate == sampleRate_ && channels == channels_) return true;
    stopThread(false);
    std::lock_guard lock(mutex_);
    channels_ = channels;
    sampleRate_ = sampleRate;
    ring_.assign(static_cast<std::size_t>(std::lround(sampleRate * kCapacitySeconds)) * channels, 0.0f);
    head_ = size_ = 0;
    prefill_ = static_cast<std::size_t>(std::lround(sampleRate * kPrefillSeconds)) * channels;
    stopping_ = draining_ = false;
    failure_.clear();
    thread_ = std::thread([this, sampleRate, channels] { run(sampleRate, channels); });
    return true;
}

bool Playback::push(const float* interleaved, std::size_t frames, std::string* error) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_.empty()) {
            *error = failure_;
            return false;
        }
        if (ring_.empty()) return true;
        const std::size_t capacity = ring_.size();
        std::size_t count = frames * channels_;
        if (count > capacity) {  // only the newest capacity's worth can matter
            interleaved += count - capacity;
            count = capacity;
        }
        const std::size_t overflow = size_ + count > capacity ? size_ + count - capacity : 0;
        head_ = (head_ + overflow) % capacity;  // drop the oldest
        size_ -= overflow;
        std::size_t tail = (head_ + size_) % capacity;
        for (std::size_t i = 0; i < count; ++i) {
            ring_[tail] = interleaved[i];
            tail = tail + 1 == capacity ? 0 : tail + 1;
        }
        size_ += count;
    }
    wake_.notify_one();
    return true;
}

void Playback::finish() { stopThread(true); }

void Playback::stopThread(bool drain) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        draining_ = drain;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

// The device thread: the only one that talks to the sound server. pa_simple_write blocks until the
// server has room, which paces this loop by the device clock.
void Playback::run(std::uint32_t sampleRate, std::uint16_t channels) {
    const auto spec = floatSpec(sampleRate, channels);
    const std::size_t writeSamples = static_cast<std::size_t>(std::lround(sampleRate * kWriteSeconds)) * channels;
    // Keep the server's own buffer short so the jitter buffer here is what sets the latency.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(writeSamples * 3 * sizeof(float));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int code = 0;
    // The stream's channels come in WAV order (L R C LFE, then pairs); the default map stops at 6.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX);
    pa_simple* stream = pa_simple_new(nullptr, kClientName, PA_STREAM_PLAYBACK, nullptr, "received audio", &spec, &map, &attr, &code);
    if (stream == nullptr) {
        std::lock_guard lock(mutex_);
        failure_ = "the sound server refused the playback stream (" + std::string(pa_strerror(code)) + ")";
        return;
    }
    std::vector<float> block(writeSamples);
    bool priming = true, drain = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (priming) {
                // Wait for the prefill, but keep the device fed with silence meanwhile.
                wake_.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopping_ || size_ >= prefill_; });
                if (size_ >= prefill_) priming = false;
            }
            if (stopping_ && (!draining_ || size_ == 0)) {
                drain = draining_;
                break;
            }
            std::fill(block.begin(), block.end(), 0.0f);
            if (!priming || (stopping_ && draining_)) {
                const std::size_t take = std::min(size_, writeSamples) / channels * channels;
                for (std::size_t i = 0; i < take; ++i) {
                    block[i] = ring_[head_];
                    head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
                }
                size_ -= take;
                if (take < writeSamples) priming = true;  // underrun: silence fills the rest
            }
        }
        if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &code) < 0) {
            std::lock_guard lock(mutex_);
            failure_ = "playback failed (" + std::string(pa_strerror(code)) + ")";
            break;
        }
    }
    if (drain) pa_simple_drain(stream, &code);
    pa_simple_free(stream);
}

}  // namespace tidewarden::cli
