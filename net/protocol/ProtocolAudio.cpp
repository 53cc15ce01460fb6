/*
 * Encodes and decodes the stream format and the audio packets that depend on it. An encoder writes
 * the frame header and packet header in one go, then appends the samples as floats or 24-bit
 * integers. Since a packet names neither its channel count nor its sample size, decodeAudio()
 * needs both from the caller and checks them against the payload's length. Layout channel counts
 * and names come from one table.
 */
#include "net/protocol/ProtocolAudio.h"

#include "net/protocol/ProtocolInt24.h"

#include <bit>
#include <cstring>

namespace tidewarden::protocol {

namespace {

struct LayoutInfo {
    std::uint8_t channels;
    const char* name;
};

// Indexed by the ChannelLayout value, so the rows must stay in the enum's order.
constexpr LayoutInfo layouts[] = {
    {0, "Unknown"}, {1, "Mono"}, {2, "Stereo"}, {6, "5.1"}, {8, "7.1"}, {10, "5.1.4"}, {10, "7.1.2"}, {12, "7.1.4"},
};

const LayoutInfo& infoOf(ChannelLayout layout) {
    const auto i = static_cast<std::size_t>(layout);
    // A layout may be an unchecked byte from the wire; values past the table fall back to the
    // Unknown row.
    return i < std::size(layouts) ? layouts[i] : layouts[0];
}

// Frame header and the 20-byte packet header; returns the number of samples that follow.
std::size_t putAudioHeaders(std::vector<std::uint8_t>& out, std::uint32_t epoch, const AudioHeader& header,
                            std::uint8_t channels, std::size_t sampleBytes) {
    const std::size_t count = std::size_t{header.frames} * channels;
    // At most 65535 x 255 x 4 + 20 bytes: always fits the 32-bit length field.
    // Both headers in one append: this runs for every packet of every variant.
    std::uint8_t* p = grow(out, headerSize + audioHeaderSize);  // reserved bytes 18-19 stay 0
    // The length covers the packet header and samples but not the frame header: 240 stereo frames
    // of 4-byte samples give 20 + 480 x 4 = 1940.
    storeHeader(p, MessageType::Audio, epoch, static_cast<std::uint32_t>(audioHeaderSize + count * sampleBytes));
    // p points into out and is valid only until out grows again, so the fields are filled in
    // before the samples are appended.
    p += headerSize;
    store64(p, header.sequence);
    store64(p + 8, header.position);
    store16(p + 16, header.frames);
    return count;
}

}  // namespace

std::size_t bytesPerSample(SampleFormat format) {
    switch (format) {
        case SampleFormat::Float32: return 4;
        case SampleFormat::Int24: return 3;
    }
    return 0;
}

std::uint8_t channelCount(ChannelLayout layout) { return infoOf(layout).channels; }

const char* layoutName(ChannelLayout layout) { return infoOf(layout).name; }

void encodeStreamFormat(std::vector<std::uint8_t>& out, std::uint32_t epoch, const StreamFormat& format) {
    // 12 = rate 4 + channels 1 + format 1 + frames per packet 2 + layout 1 + reserved 3; it must
    // match what is appended below.
    putHeader(out, MessageType::StreamFormat, epoch, 12);
    put32(out, format.sampleRate);
    put8(out, format.channels);
    put8(out, static_cast<std::uint8_t>(format.format));
    put16(out, format.framesPerPacket);
    put8(out, static_cast<std::uint8_t>(format.layout));
    put16(out, 0);
    put8(out, 0);
}

std::optional<StreamFormat> decodeStreamFormat(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 8) return std::nullopt;
    const std::uint8_t* p = payload.data();
    StreamFormat f;
    f.sampleRate = get32(p);
    f.channels = p[4];
    // An unknown format byte is kept as it is; bytesPerSample() gives 0 for it.
    f.format = static_cast<SampleFormat>(p[5]);
    f.framesPerPacket = get16(p + 6);
    if (f.sampleRate == 0 || f.channels == 0) return std::nullopt;
    if (payload.size() == 8)  // a format without the layout byte
        f.layout = f.channels == 1   ? ChannelLayout::Mono
                   : f.channels == 2 ? ChannelLayout::Stereo
                                     : ChannelLayout::Unknown;
    else f.layout = static_cast<ChannelLayout>(p[8]);
    return f;
}

void encodeAudio(std::vector<std::uint8_t>& out, std::uint32_t epoch, const AudioHeader& header, std::uint8_t channels,
                 const float* samples) {
    const std::size_t count = putAudioHeaders(out, epoch, header, channels, 4);
    if constexpr (std::endian::native == std::endian::little) {
        putBytes(out, samples, count * sizeof(float));  // one block copy
    } else {
        // Shifts pick the bytes by value, so the order does not depend on the machine: 1.0f is
        // 0x3F800000 and goes out as 00 00 80 3F.
        for (std::size_t i = 0; i < count; ++i) {
            const auto u = std::bit_cast<std::uint32_t>(samples[i]);
            const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                       static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
            out.insert(out.end(), b, b + 4);
        }
    }
}

void encodeAudioInt24(std::vector<std::uint8_t>& out, std::uint32_t epoch, const AudioHeader& header,
                      std::uint8_t channels, const float* samples) {
    const std::size_t count = putAudioHeaders(out, epoch, header, channels, 3);
    // Converts straight into the packet's new room, with no buffer in between.
    floatToInt24(samples, count, grow(out, count * 3));
}

std::optional<AudioHeader> decodeAudio(const std::vector<std::uint8_t>& payload, std::uint8_t channels,
                                       const std::uint8_t** samples, std::size_t sampleBytes) {
    if (payload.size() < audioHeaderSize || channels == 0) return std::nullopt;
    const std::uint8_t* p = payload.data();
    AudioHeader h{get64(p), get64(p + 8), get16(p + 16)};
    // With channels checked above, at least one frame also keeps count from being 0 in the
    // division below.
    if (h.frames < 1 || h.frames > maxAudioFrames) return std::nullopt;
    // body must equal sampleBytes x count exactly; compare without letting the product wrap
    // around, so that a huge sampleBytes cannot pass for a small payload.
    const std::size_t count = std::size_t{h.frames} * channels;
    const std::size_t body = payload.size() - audioHeaderSize;
    // With 2 frames of 2 channels and 4-byte samples, count is 4 and body must be 16. A body of 17
    // passes the division (17 / 4 = 4) but fails the product.
    if (sampleBytes > body / count || sampleBytes * count != body) return std::nullopt;
    // Points into payload, so it is usable only while that vector lives unchanged.
    if (samples) *samples = p + audioHeaderSize;
    return h;
}

}  // namespace tidewarden::protocol
