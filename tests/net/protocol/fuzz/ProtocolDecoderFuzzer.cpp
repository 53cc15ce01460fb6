// Runs one decoder, chosen by the first byte, over the rest of the input as a payload held in a
// vector of exactly its size (so any read past it is caught). A payload that decodes is encoded
// again and must decode to the same record. Two more selectors check truncateUtf8 and the
// 24-bit sample conversion against their definitions.
#include "net/protocol/Protocol.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tidewarden::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Aborts so that the fuzzer records the input as a crash. Unlike assert(), it still works when
// NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// The payload of the one frame an encoder wrote.
Bytes payloadOf(const Bytes& frame) {
    // Also tests the encoder: its output must be accepted by the parser and hold exactly one
    // frame, with no whole frame after it.
    StreamParser parser;
    check(parser.feed(frame));
    auto m = parser.next();
    check(m.has_value() && !parser.next().has_value());
    return std::move(m->payload);
}

// A payload the decoder refuses is a valid outcome and ends the run. For an accepted one the two
// records are compared, not the bytes, so an encoder may write ignored parts of a payload
// differently.
template <typename Decode, typename Encode, typename Same>
void roundTrip(const Bytes& payload, Decode decode, Encode encode, Same same) {
    const auto first = decode(payload);
    if (!first) return;
    Bytes out;
    encode(out, *first);
    const auto second = decode(payloadOf(out));
    check(second.has_value() && same(*first, *second));
}

void fuzzTruncate(const Bytes& in) {
    if (in.empty()) return;
    // The first byte gives a limit of 0 to 255 and the rest is the text, which need not be valid
    // UTF-8.
    const std::size_t limit = in[0];
    const std::string text(in.begin() + 1, in.end());
    const std::string cut = truncateUtf8(text, limit);
    check(cut.size() <= limit || cut == text);
    // The result must be a prefix of the input: bytes may be dropped at the end but not changed.
    check(text.compare(0, cut.size(), cut) == 0);
    if (cut.size() < text.size()) {
        // Text that fits within the limit must come back whole. This also keeps text[limit] in
        // range for the loop below.
        check(text.size() > limit);
        // Nothing more could have been kept: the first byte cut off starts a character, or every
        // byte from the start to the limit is a continuation byte.
        const bool startsCharacter = (static_cast<unsigned char>(text[cut.size()]) & 0xC0) != 0x80;
        check(startsCharacter || cut.empty());
        // A character start between the cut and the limit would mean that the text could have been
        // kept up to that point.
        for (std::size_t i = cut.size() + 1; i <= limit; ++i)
            check((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
    }
}

void fuzzInt24(const Bytes& in) {
    // Each sample takes four input bytes and one to three left over are ignored. The cap also
    // keeps the count within the 16-bit field it is cast to.
    const std::size_t count = std::min<std::size_t>(in.size() / 4, 4096);
    std::vector<float> samples(count);
    // Copying raw bytes lets any bit pattern through, including NaN and infinities. With no
    // samples both pointers may be null, which memcpy does not allow, hence the condition.
    if (count) std::memcpy(samples.data(), in.data(), count * 4);
    Bytes out;
    encodeAudioInt24(out, 0, {0, 0, static_cast<std::uint16_t>(count)}, 1, samples.data());
    check(out.size() == headerSize + audioHeaderSize + 3 * count);
    const std::uint8_t* p = out.data() + headerSize + audioHeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t expected = 0;
        // NaN must become 0. It is tested first because fmax and fmin would otherwise turn it into
        // one of the limits.
        if (!std::isnan(samples[i])) {
            // Scaling by 2^23 is exact in double. A sample of 1.0 gives 8388608 and is held at
            // 8388607, while -1.0 gives -8388608, which fits; infinities end at the same limits.
            const double r = std::nearbyint(static_cast<double>(samples[i]) * 8388608.0);
            expected = static_cast<std::int32_t>(std::fmin(std::fmax(r, -8388608.0), 8388607.0));
        }
        // Puts the three bytes together with the lowest one first.
        const std::uint32_t u = p[3 * i] | (p[3 * i + 1] << 8) | (std::uint32_t{p[3 * i + 2]} << 16);
        // Shifting up by 8 moves the 24-bit sign to bit 31, and shifting back copies it downwards:
        // 0xFFFFFF becomes 0xFFFFFF00 and then -1.
        check(static_cast<std::int32_t>(u << 8) >> 8 == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Bytes payload(data + 1, data + size);
    // The remainder spreads all 256 first bytes evenly over 16 selectors; 15 has no case and does
    // nothing.
    switch (data[0] % 16) {
        case 0:
            roundTrip(payload, decodeHello, encodeHello, [](const Hello& a, const Hello& b) {
                return a.role == b.role && a.capabilities == b.capabilities && a.name == b.name;
            });
            break;
        case 1:
            roundTrip(payload, decodeStart, encodeStart,
                      [](const Start& a, const Start& b) { return a.param == b.param && a.options == b.options; });
            break;
        case 2:
            // encodeStatus takes an extra argument in the middle, so a lambda gives it the
            // two-argument form that roundTrip calls.
            roundTrip(
                payload, decodeStatus, [](Bytes& o, const Status& s) { encodeStatus(o, 1, s); },
                [](const Status& a, const Status& b) { return a.flags == b.flags; });
            break;
        case 3:
            // One decoder serves both ping and pong and yields a bare 64-bit number, so only the
            // pong encoder is run here.
            roundTrip(payload, decodePingPong, encodePong, [](std::uint64_t a, std::uint64_t b) { return a == b; });
            break;
        case 4:
            roundTrip(payload, decodeStop, encodeStop,
                      [](const Stop& a, const Stop& b) { return a.reason == b.reason; });
            break;
        case 5:
            roundTrip(payload, decodeError, encodeError,
                      [](const Error& a, const Error& b) { return a.code == b.code && a.message == b.message; });
            break;
        case 6:
            roundTrip(payload, decodePairRequest, encodePairRequest, [](const PairRequest& a, const PairRequest& b) {
                return a.method == b.method && a.deviceId == b.deviceId && a.secret == b.secret && a.name == b.name;
            });
            break;
        case 7:
            roundTrip(payload, decodePairAccept, encodePairAccept, [](const PairAccept& a, const PairAccept& b) {
                return a.senderId == b.senderId && a.key == b.key;
            });
            break;
        case 8:
            roundTrip(payload, decodePairReject, encodePairReject, [](const PairReject& a, const PairReject& b) {
                return a.reason == b.reason && a.message == b.message;
            });
            break;
        case 9:
            roundTrip(payload, decodeAuthChallenge, encodeAuthChallenge,
                      [](const AuthChallenge& a, const AuthChallenge& b) {
                          return a.nonce == b.nonce && a.senderId == b.senderId;
                      });
            break;
        case 10:
            roundTrip(payload, decodeAuthResponse, encodeAuthResponse,
                      [](const AuthResponse& a, const AuthResponse& b) {
                          return a.deviceId == b.deviceId && a.mac == b.mac;
                      });
            break;
        case 11:
            roundTrip(
                payload, decodeStreamFormat, [](Bytes& o, const StreamFormat& f) { encodeStreamFormat(o, 2, f); },
                [](const StreamFormat& a, const StreamFormat& b) {
                    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.format == b.format &&
                           a.framesPerPacket == b.framesPerPacket && a.layout == b.layout;
                });
            break;
        case 12: {
            // Channel count and bytes per sample come from the input too; any value is allowed.
            if (payload.size() < 2) break;
            const std::uint8_t channels = payload[0];
            // Second bytes below 250 give sizes of 0 to 5. From 250 to 255 the largest size_t is
            // divided by 2 to 7, so multiplying by frames and channels can overflow and tests the
            // decoder's size arithmetic.
            const std::size_t sampleBytes = payload[1] < 250 ? payload[1] % 6 : ~std::size_t{0} / (payload[1] - 248);
            const Bytes body(payload.begin() + 2, payload.end());
            const std::uint8_t* samples = nullptr;
            const auto h = decodeAudio(body, channels, &samples, sampleBytes);
            if (!h) {
                // On refusal the caller must not be left with a pointer into the payload.
                check(samples == nullptr);
                break;
            }
            check(h->frames >= 1 && h->frames <= maxAudioFrames && channels > 0);
            check(samples == body.data() + audioHeaderSize);
            // The samples must fill the payload exactly: 3 frames of 2 channels at 4 bytes need 24
            // bytes after the audio header, no more and no fewer.
            check(body.size() == audioHeaderSize + sampleBytes * h->frames * channels);
            if (sampleBytes == 4) {
                // The cast widens the product before it is formed, and the copy avoids reading
                // floats from a possibly unaligned address.
                std::vector<float> f(std::size_t{h->frames} * channels);
                std::memcpy(f.data(), samples, f.size() * 4);
                Bytes out;
                encodeAudio(out, 0, *h, channels, f.data());
                Bytes expected = body;
                expected[18] = expected[19] = 0;  // reserved: not checked on receipt, written as 0
                // Stricter than roundTrip: apart from the two cleared bytes, the encoder must
                // reproduce the payload byte for byte, including the bits of NaN samples.
                check(payloadOf(out) == expected);
            }
            break;
        }
        case 13: fuzzTruncate(payload); break;
        case 14: fuzzInt24(payload); break;
        default: break;
    }
    return 0;
}
