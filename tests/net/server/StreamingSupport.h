#pragma once

// Helpers for the streaming tests: a phone that authenticates with chosen capabilities and starts
// listening, audio written into the ring like the audio thread writes it, and the samples of a
// received packet.

#include "audio/AudioRing.h"
#include "audio/RingWriter.h"
#include "net/protocol/ProtocolAudio.h"
#include "tests/net/server/TestPhone.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tidewarden::test {

// Hello with these capabilities, AuthResponse, AuthOk, then Start with these options; returns
// the StreamFormat message that answers the Start.
inline std::optional<protocol::Message> startListening(TestPhone& phone, const PairedPhone& paired,
                                                       std::uint32_t capabilities, std::uint32_t options) {
    if (!phone.sendHello(protocol::Role::phone, capabilities)) return std::nullopt;
    if (!phone.expect(protocol::MessageType::Hello)) return std::nullopt;
    const auto challengeMessage = phone.expect(protocol::MessageType::AuthChallenge);
    if (!challengeMessage) return std::nullopt;
    const auto challenge = protocol::decodeAuthChallenge(challengeMessage->payload);
    if (!challenge || !phone.sendAuthResponse(paired, *challenge)) return std::nullopt;
    if (!phone.expect(protocol::MessageType::AuthOk)) return std::nullopt;
    if (!phone.sendMessage([&](auto& out) { protocol::encodeStart(out, {0, options}); })) return std::nullopt;
    return phone.expect(protocol::MessageType::StreamFormat);
}

// Writes interleaved frames into the ring as one producer block; false if the ring dropped it.
inline bool writeFrames(audio::AudioRing& ring, std::size_t channels, const std::vector<float>& interleaved) {
    const std::size_t frames = interleaved.size() / channels;
    std::vector<std::vector<float>> planar(channels, std::vector<float>(frames));
    std::vector<const float*> sources(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) planar[c][f] = interleaved[f * channels + c];
        sources[c] = planar[c].data();
    }
    return audio::pushPlanar(ring, sources.data(), channels, frames);
}

// Deterministic test audio in [-0.9, 0.9], different in every sample and channel.
inline std::vector<float> testSignal(std::size_t frames, std::size_t channels, std::uint32_t seed = 1) {
    std::vector<float> out(frames * channels);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& s : out) {
        x = x * 1664525u + 1013904223u;
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 1.8f;
    }
    return out;
}

// Float samples of an Audio payload of `channels` channels.
inline std::vector<float> floatSamples(const protocol::Message& audio, std::uint8_t channels) {
    const std::uint8_t* bytes = nullptr;
    const auto header = protocol::decodeAudio(audio.payload, channels, &bytes, 4);
    if (!header) return {};
    std::vector<float> out(std::size_t{header->frames} * channels);
    std::memcpy(out.data(), bytes, out.size() * sizeof(float));
    return out;
}

// 24-bit samples of an Audio payload, sign-extended.
inline std::vector<std::int32_t> int24Samples(const protocol::Message& audio, std::uint8_t channels) {
    const std::uint8_t* bytes = nullptr;
    const auto header = protocol::decodeAudio(audio.payload, channels, &bytes, 3);
    if (!header) return {};
    std::vector<std::int32_t> out(std::size_t{header->frames} * channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t v = bytes[3 * i] | (bytes[3 * i + 1] << 8) | (std::uint32_t{bytes[3 * i + 2]} << 16);
        out[i] = static_cast<std::int32_t>(v << 8) >> 8;
    }
    return out;
}

}  // namespace tidewarden::test
