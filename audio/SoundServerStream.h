#pragma once

#include <pulse/channelmap.h>
#include <pulse/def.h>
#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct pa_context;
struct pa_stream;

namespace tidewarden::audio {

// How every stream of the program is set up with the sound server: float samples, channels in WAV
// order, buffers sized for the pace of their blocks, and a named source kept.

// Interleaved 32-bit floats (little-endian) at `sampleRate`.
pa_sample_spec floatSampleSpec(std::uint32_t sampleRate, std::size_t channels);
// WAV order (L R C LFE, then pairs) for any count; the server's default map stops at 6 channels.
pa_channel_map wavChannelMap(std::size_t channels);
// True when the server can carry this shape at all.
bool streamShapeValid(std::uint32_t sampleRate, std::size_t channels);

// A recording whose fragments are `fragmentBytes`: each read brings about one block, so blocks
// leave at the device's pace instead of in bursts.
pa_buffer_attr recordBufferAttr(std::size_t fragmentBytes);
// A playback whose server-side buffer holds `targetBytes`, short so that the player's own buffer
// is what sets the latency.
pa_buffer_attr playbackBufferAttr(std::size_t targetBytes);

// An empty name or one of the server's aliases (@DEFAULT_SOURCE@ and the like) stands for whatever
// the server's default is; any other name is one source.
bool namesOneSource(const std::string& source);

// A new stream of floats in WAV order on `context`; null when the server refused it (the reason
// in pa_context_errno).
pa_stream* newFloatStream(pa_context* context, const char* name, std::uint32_t sampleRate, std::size_t channels);
// Connects `stream` for recording `source` (empty: the default input) in fragments of
// `fragmentBytes`, with latency adjusted to them. A source named (not empty, not an alias) is kept:
// the server may not move the stream elsewhere (its stream rescue would otherwise put the default
// input in an unplugged interface's or a removed output's place), and the stream ends with it.
// PA_OK, or the server's reason code.
int connectRecordStream(pa_stream* stream, const std::string& source, std::size_t fragmentBytes);
// Clears the stream's callbacks, disconnects it (without waiting) and lets it go; null afterwards.
void disconnectStream(pa_stream*& stream);

}  // namespace tidewarden::audio
