/*
 * Describes float streams to libpulse, and opens and closes them. newFloatStream only makes the
 * client's object; connectRecordStream sends the request and returns before the server has
 * answered, so the caller drives the loop until the stream leaves its creating state. Channel
 * counts are narrowed to 8 bits on the way, so streamShapeValid has to pass first.
 */
#include "audio/SoundServerStream.h"

#include <pulse/context.h>
#include <pulse/stream.h>

namespace tidewarden::audio {
namespace {

constexpr auto kServerChooses = static_cast<std::uint32_t>(-1);

}  // namespace

pa_sample_spec floatSampleSpec(std::uint32_t sampleRate, std::size_t channels) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = sampleRate;
    spec.channels = static_cast<std::uint8_t>(channels);
    return spec;
}

pa_channel_map wavChannelMap(std::size_t channels) {
    pa_channel_map map;
    // The extend variant gives channels beyond the WAVEEX layout auxiliary positions instead of
    // failing.
    pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_WAVEEX);
    return map;
}

bool streamShapeValid(std::uint32_t sampleRate, std::size_t channels) {
    // Tested before the count is narrowed: 258 would become 2 and pass as stereo.
    if (channels == 0 || channels > PA_CHANNELS_MAX) return false;
    const auto spec = floatSampleSpec(sampleRate, channels);
    return pa_sample_spec_valid(&spec) != 0;
}

pa_buffer_attr recordBufferAttr(std::size_t fragmentBytes) {
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = kServerChooses;
    // For blocks of 480 frames in 2 channels this is 480 * 2 * 4 = 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(fragmentBytes);
    return attr;
}

pa_buffer_attr playbackBufferAttr(std::size_t targetBytes) {
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = kServerChooses;
    attr.tlength = static_cast<std::uint32_t>(targetBytes);
    return attr;
}

bool namesOneSource(const std::string& source) { return !source.empty() && source.front() != '@'; }

pa_stream* newFloatStream(pa_context* context, const char* name, std::uint32_t sampleRate, std::size_t channels) {
    const auto spec = floatSampleSpec(sampleRate, channels);
    const auto map = wavChannelMap(channels);
    return pa_stream_new(context, name, &spec, &map);
}

int connectRecordStream(pa_stream* stream, const std::string& source, std::size_t fragmentBytes) {
    const auto attr = recordBufferAttr(fragmentBytes);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (namesOneSource(source) ? PA_STREAM_DONT_MOVE : 0));
    // Null asks for the server's default source; an alias goes through as it is, for the server to
    // resolve.
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0)
        return pa_context_errno(pa_stream_get_context(stream));
    return PA_OK;
}

void disconnectStream(pa_stream*& stream) {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    // A stream that never connected, or has failed, has nothing to disconnect, but its reference
    // must still be released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

}  // namespace tidewarden::audio
