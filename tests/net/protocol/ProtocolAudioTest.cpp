/*
 * Checks the byte form of audio packets and stream formats, with samples as floats or as 24-bit
 * integers. The encoders append a frame header, a 20-byte audio header and the samples to a
 * buffer; the tests compare those bytes with known ones or send them back through parseOne and a
 * decoder. For 24-bit samples int24Oracle supplies the expected values and mixedSamples the
 * awkward inputs. Rounding mode and exception flags belong to the thread, so tests that change
 * them restore or clear them.
 */
#include "net/protocol/ProtocolAudio.h"

#include "tests/net/protocol/ProtocolTestBytes.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace tidewarden::protocol;
using protocol_test::Bytes;
using protocol_test::hex;
using protocol_test::parseOne;
using protocol_test::toHex;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The 24-bit rule written straight from its definition, evaluated by the C library.
std::int32_t int24Oracle(float x) {
    // NaN must leave here: fmax returns its other argument when one is NaN, so without this line
    // NaN would come out as -8388608 instead of 0.
    if (std::isnan(x)) return 0;
    const double r = std::nearbyint(static_cast<double>(x) * 8388608.0);
    // Clamping comes after rounding, because rounding can step over the top: 0.99999994f scales to
    // 8388607.5, rounds to 8388608 in the default mode and is cut to 8388607.
    return static_cast<std::int32_t>(std::fmin(std::fmax(r, -8388608.0), 8388607.0));
}

// Encodes the samples as one mono packet and returns only the sample bytes, three for each. The
// frame count is 16 bits wide, so a list must stay below 65536 samples.
Bytes int24Samples(const std::vector<float>& samples) {
    Bytes out;
    encodeAudioInt24(out, 0, {0, 0, static_cast<std::uint16_t>(samples.size())}, 1, samples.data());
    return Bytes(out.begin() + headerSize + audioHeaderSize, out.end());
}

// Joins three little-endian bytes, then shifts left by 8 so that bit 23 lands in the sign bit and
// the shift back copies it down: FE FF FF becomes 0xFFFFFE, then 0xFFFFFE00, then -2.
std::int32_t readInt24(const std::uint8_t* p) {
    const std::uint32_t u = p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16);
    return static_cast<std::int32_t>(u << 8) >> 8;
}

// About a quarter of the values are drawn from the special list. The rest are split between floats
// from -1.5 to 1.5, which reach into clamping, and multiples of 1/16777216. One such step is half
// a 24-bit unit, so odd multiples land exactly between two integers.
std::vector<float> mixedSamples(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> any(-1.5f, 1.5f);
    const float specials[] = {0.0f,
                              -0.0f,
                              1.0f,
                              -1.0f,
                              kNaN,
                              kInf,
                              -kInf,
                              1.0f / 16777216,
                              3.0f / 16777216,
                              -1.0f / 16777216,
                              -3.0f / 16777216,
                              0.99999994f,
                              -0.99999994f,
                              1e-40f,
                              -1e-40f,
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max()};
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = rng() % 4 == 0 ? specials[rng() % std::size(specials)]
               : rng() % 2    ? any(rng)
                              : static_cast<float>(static_cast<int>(rng() % 33554432) - 16777216) /
                                 16777216.0f;  // many exact halves
    return v;
}

}  // namespace

// One stereo frame (0.25, -0.5), sequence 1, position 480, epoch 3.
TEST(ProtocolAudio, FloatPacketIsByteExact) {
    // The headers are big-endian but the samples little-endian: 0.25f is 0x3E800000 and goes out
    // as 00 00 80 3E. Length 0x1C is 28, the 20-byte audio header plus two 4-byte samples.
    const float samples[] = {0.25f, -0.5f};
    Bytes out;
    encodeAudio(out, 3, {1, 480, 1}, 2, samples);
    EXPECT_EQ(toHex(out), toHex(hex("54 44 57 4E 01 02 04 00 00000003 0000001C"
                                    "00 00 00 00 00 00 00 01  00 00 00 00 00 00 01 E0  00 01  00 00"
                                    "00 00 80 3E  00 00 00 BF")));
}

// The byte already in the buffer has to survive. Length 0x1D is 29: 20 header bytes and one frame
// of three 3-byte samples. 0.5 scales to 0x400000 and is sent low byte first as 00 00 40.
TEST(ProtocolAudio, Int24PacketHeaderAndLength) {
    const float samples[] = {0.5f, -0.5f, 0.25f};
    Bytes out = {0x99};
    encodeAudioInt24(out, 0xFFFFFFFF, {0x0102030405060708, 0x1112131415161718, 1}, 3, samples);
    EXPECT_EQ(toHex(out), toHex(hex("99  54 44 57 4E 01 02 04 00 FFFFFFFF 0000001D"
                                    "01 02 03 04 05 06 07 08  11 12 13 14 15 16 17 18  00 01  00 00"
                                    "00 00 40  00 00 C0  00 00 20")));
}

// The tie cases rely on the default mode, to nearest even: 1/16777216 scales to 0.5 and gives 0,
// while 3/16777216 scales to 1.5 and gives 2. The top value is 8388607, but -1.0 fits exactly as
// -8388608.
TEST(ProtocolAudio, Int24MapsTheBoundariesExactly) {
    struct Case {
        const char* label;
        float x;
        const char* bytes;
    };
    const Case cases[] = {
        {"1.0", 1.0f, "FF FF 7F"},
        {"1.5 clamps", 1.5f, "FF FF 7F"},
        {"-1.0", -1.0f, "00 00 80"},
        {"-2.0 clamps", -2.0f, "00 00 80"},
        {"0", 0.0f, "00 00 00"},
        {"-0", -0.0f, "00 00 00"},
        {"0.5", 0.5f, "00 00 40"},
        {"exactly half an LSB rounds to even 0", 1.0f / 16777216, "00 00 00"},
        {"one and a half LSB rounds to even 2", 3.0f / 16777216, "02 00 00"},
        {"minus half an LSB rounds to 0", -1.0f / 16777216, "00 00 00"},
        {"minus one and a half LSB rounds to -2", -3.0f / 16777216, "FE FF FF"},
        {"just below 1.0 rounds up then clamps", 0.99999994f, "FF FF 7F"},
        {"one LSB", 1.0f / 8388608, "01 00 00"},
        {"minus one LSB", -1.0f / 8388608, "FF FF FF"},
        {"NaN", kNaN, "00 00 00"},
        {"negative NaN", -kNaN, "00 00 00"},
        {"+infinity", kInf, "FF FF 7F"},
        {"-infinity", -kInf, "00 00 80"},
        {"largest float", std::numeric_limits<float>::max(), "FF FF 7F"},
        {"denormal", 1e-40f, "00 00 00"},
    };
    for (const Case& c : cases) EXPECT_EQ(toHex(int24Samples({c.x})), c.bytes) << c.label;
}

// Every count (the fast path works in groups) and every rounding mode agree with the definition.
TEST(ProtocolAudio, Int24FollowsTheCurrentRoundingModeForEveryCount) {
    struct Mode {
        int mode;
        const char* name;
    };
    for (const Mode m : {Mode{FE_TONEAREST, "to nearest"}, Mode{FE_UPWARD, "upward"}, Mode{FE_DOWNWARD, "downward"},
                         Mode{FE_TOWARDZERO, "toward zero"}}) {
        for (std::size_t n = 0; n <= 40; ++n) {
            // The last round takes 5760 samples instead of 40. The list is built before the
            // rounding mode changes and its seed depends only on n, so each mode gets the same
            // input.
            const std::vector<float> samples = mixedSamples(n == 40 ? 5760 : n, static_cast<unsigned>(n) + 7);
            ASSERT_EQ(std::fesetround(m.mode), 0);
            const Bytes got = int24Samples(samples);
            std::vector<std::int32_t> expected;
            for (float x : samples) expected.push_back(int24Oracle(x));
            // Back to nearest before the assertions: a failed ASSERT leaves the test at once and
            // would otherwise carry the mode into later tests.
            std::fesetround(FE_TONEAREST);
            ASSERT_EQ(got.size(), 3 * samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i)
                ASSERT_EQ(readInt24(&got[3 * i]), expected[i])
                    << m.name << ", count " << samples.size() << ", sample " << i << " = " << samples[i];
        }
    }
}

// Rounding must not leave inexact (or overflow from huge samples) behind, nor trap when the
// thread has those exceptions enabled, and it must not clear flags the caller had raised.
TEST(ProtocolAudio, Int24LeavesTheFloatingPointFlagsAlone) {
    const std::vector<float> samples = mixedSamples(997, 3);
    // Cleared after the samples are built, since generating them can raise flags of its own.
    std::feclearexcept(FE_ALL_EXCEPT);
    const Bytes quiet = int24Samples(samples);
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);

    // Two flags are set beforehand and exactly those two must remain, which catches both an
    // encoder that clears flags and one that adds its own.
    std::feraiseexcept(FE_INEXACT | FE_DIVBYZERO);
    const Bytes again = int24Samples(samples);
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INEXACT | FE_DIVBYZERO);
    EXPECT_EQ(quiet, again);
    std::feclearexcept(FE_ALL_EXCEPT);

#if defined(__GLIBC__)
    // A trap on inexact or overflow would end the test with SIGFPE.
    std::vector<std::uint8_t> out;
    // Traps are on for this one call and go off again before the comparison, so they cannot fire
    // in code that is not being tested.
    feenableexcept(FE_INEXACT | FE_OVERFLOW | FE_INVALID);
    encodeAudioInt24(out, 0, {0, 0, 997}, 1, samples.data());
    fedisableexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(Bytes(out.begin() + headerSize + audioHeaderSize, out.end()), quiet);
#endif
}

TEST(ProtocolAudio, FloatSamplesPassUnchanged) {
    const float samples[] = {2.5f, -7.0f, kInf, -kInf, 1e-40f, -0.0f, 123456.789f, 0.1f};
    Bytes out;
    encodeAudio(out, 0, {0, 0, 4}, 2, samples);
    Bytes expected(sizeof samples);
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        // Taking the bits through memcpy and writing them low byte first makes the expected bytes
        // independent of the host's byte order: 0.1f is 0x3DCCCCCD and gives CD CC CC 3D.
        std::uint32_t u;
        std::memcpy(&u, &samples[i], 4);
        for (int b = 0; b < 4; ++b)
            expected[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(u >> (8 * b));
    }
    EXPECT_EQ(Bytes(out.begin() + headerSize + audioHeaderSize, out.end()), expected);
}

TEST(ProtocolAudio, PacketsDecodeBackToTheirHeaderAndSamples) {
    std::vector<float> samples(480 * 12);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f);
    const AudioHeader h{41, 41 * 480, 480};
    {
        Bytes out;
        encodeAudio(out, 5, h, 12, samples.data());
        const Message m = parseOne(out);
        EXPECT_EQ(m.type, MessageType::Audio);
        EXPECT_EQ(m.epoch, 5u);
        EXPECT_EQ(m.length, 23060u);
        const std::uint8_t* p = nullptr;
        const auto d = decodeAudio(m.payload, 12, &p, bytesPerSample(SampleFormat::Float32));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->sequence, 41u);
        EXPECT_EQ(d->position, 41u * 480u);
        EXPECT_EQ(d->frames, 480);
        // The pointer refers into m.payload just past the 20-byte audio header, so m has to
        // outlive its use.
        ASSERT_EQ(p, m.payload.data() + 20);
        EXPECT_EQ(std::memcmp(p, samples.data(), samples.size() * 4), 0);
    }
    {
        Bytes out;
        encodeAudioInt24(out, 6, h, 12, samples.data());
        const Message m = parseOne(out);
        EXPECT_EQ(m.length, 20u + 480u * 12u * 3u);
        const std::uint8_t* p = nullptr;
        const auto d = decodeAudio(m.payload, 12, &p, bytesPerSample(SampleFormat::Int24));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->frames, 480);
        // Steps of 97 visit all 12 channels: 97 is 8 * 12 + 1, so each step moves on by one
        // channel.
        for (std::size_t i = 0; i < samples.size(); i += 97) EXPECT_EQ(readInt24(p + 3 * i), int24Oracle(samples[i]));
    }
}

TEST(ProtocolAudio, DecodeAudioChecks) {
    const auto payload = [](std::uint16_t frames, std::size_t sampleBytes) {
        Bytes p = hex("0000000000000001 00000000000001E0");
        put16(p, frames);
        put16(p, 0);
        p.resize(p.size() + sampleBytes, 0x33);
        return p;
    };
    constexpr std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 3;  // x 2 wraps to 4
    struct Case {
        const char* label;
        Bytes p;
        std::uint8_t channels;
        std::size_t bps;
        bool ok;
    };
    // The size must equal frames * channels * bytes per sample: 480 * 2 * 4 is 3840, and 3839 or
    // 3841 is refused. Zero frames, more than 4096 frames and zero channels are refused even when
    // the size fits. The last case carries 4 sample bytes, just what the wrapped product would ask
    // for, so a plain multiplication would accept it.
    const Case cases[] = {
        {"exact stereo float", payload(480, 480 * 2 * 4), 2, 4, true},
        {"one byte short", payload(480, 480 * 2 * 4 - 1), 2, 4, false},
        {"one byte long", payload(480, 480 * 2 * 4 + 1), 2, 4, false},
        {"exact 24-bit 7.1.4", payload(480, 480 * 12 * 3), 12, 3, true},
        {"24-bit size read as float", payload(480, 480 * 12 * 3), 12, 4, false},
        {"frames 0", payload(0, 0), 2, 4, false},
        {"frames 4096", payload(4096, 4096 * 2 * 4), 2, 4, true},
        {"frames 4097", payload(4097, 4097 * 2 * 4), 2, 4, false},
        {"channels 0", payload(1, 0), 0, 4, false},
        {"19 bytes", Bytes(19, 0), 1, 4, false},
        {"sample size that wraps the product", payload(1, 4), 2, huge, false},
    };
    for (const Case& c : cases) {
        const std::uint8_t* p = nullptr;
        const auto d = decodeAudio(c.p, c.channels, &p, c.bps);
        EXPECT_EQ(d.has_value(), c.ok) << c.label;
        if (d) EXPECT_EQ(p, c.p.data() + 20) << c.label;
        else EXPECT_EQ(p, nullptr) << c.label;
        EXPECT_EQ(decodeAudio(c.p, c.channels, nullptr, c.bps).has_value(), c.ok) << c.label << " (no out-pointer)";
    }
}

TEST(ProtocolAudio, StreamFormatBytesAndDecoding) {
    Bytes out;
    encodeStreamFormat(out, 5, {48000, 12, SampleFormat::Int24, 480, ChannelLayout::Surround714});
    EXPECT_EQ(toHex(out), toHex(hex("54 44 57 4E 01 02 03 00 00000005 0000000C  0000BB80 0C 02 01E0 07 000000")));

    // layout and format count only when ok is true; the loop moves on before reading them for a
    // refused payload.
    struct Case {
        const char* label;
        Bytes p;
        bool ok;
        ChannelLayout layout;
        std::uint8_t format;
    };
    // An 8-byte payload has no layout byte, so the layout follows from one or two channels and is
    // Unknown for six. From 9 bytes on the layout byte decides, even against the channel count:
    // code 05 stands for 10 channels yet is kept beside a count of 2. Codes without a name are
    // passed on unchanged.
    const Case cases[] = {
        {"8 bytes, 2 channels", hex("0000BB80 02 01 01E0"), true, ChannelLayout::Stereo, 1},
        {"8 bytes, 1 channel", hex("0000BB80 01 01 01E0"), true, ChannelLayout::Mono, 1},
        {"8 bytes, 6 channels", hex("0000BB80 06 01 01E0"), true, ChannelLayout::Unknown, 1},
        {"12 bytes, layout byte wins", hex("0000BB80 02 02 01E0 05 000000"), true, ChannelLayout::Surround514, 2},
        {"9 bytes use the layout byte", hex("0000BB80 02 01 01E0 07"), true, ChannelLayout::Surround714, 1},
        {"unknown sample format kept", hex("0000BB80 02 09 01E0 02 000000"), true, ChannelLayout::Stereo, 9},
        {"unknown layout kept", hex("0000BB80 02 01 01E0 C8 000000"), true, static_cast<ChannelLayout>(200), 1},
        {"rate 0", hex("00000000 02 01 01E0 02 000000"), false, {}, 0},
        {"channels 0", hex("0000BB80 00 01 01E0 02 000000"), false, {}, 0},
        {"7 bytes", hex("0000BB80 02 01 01"), false, {}, 0},
    };
    for (const Case& c : cases) {
        const auto f = decodeStreamFormat(c.p);
        ASSERT_EQ(f.has_value(), c.ok) << c.label;
        if (!f) continue;
        EXPECT_EQ(f->sampleRate, 48000u) << c.label;
        EXPECT_EQ(f->framesPerPacket, 480) << c.label;
        EXPECT_EQ(f->layout, c.layout) << c.label;
        EXPECT_EQ(static_cast<int>(f->format), c.format) << c.label;
    }
}

TEST(ProtocolAudio, LayoutAndFormatHelpers) {
    struct Case {
        int code;
        int channels;
        const char* name;
    };
    // 5.1.4 and 7.1.2 both have 10 channels, so a channel count alone cannot identify a layout.
    // Codes outside 1 to 7 give 0 channels.
    for (const Case c : {Case{0, 0, "Unknown"}, Case{1, 1, "Mono"}, Case{2, 2, "Stereo"}, Case{3, 6, "5.1"},
                         Case{4, 8, "7.1"}, Case{5, 10, "5.1.4"}, Case{6, 10, "7.1.2"}, Case{7, 12, "7.1.4"},
                         Case{8, 0, "Unknown"}, Case{255, 0, "Unknown"}}) {
        const auto layout = static_cast<ChannelLayout>(c.code);
        EXPECT_EQ(channelCount(layout), c.channels) << c.code;
        EXPECT_STREQ(layoutName(layout), c.name) << c.code;
    }
    struct FormatCase {
        int code;
        std::size_t bytes;
    };
    for (const FormatCase c :
         {FormatCase{0, 0}, FormatCase{1, 4}, FormatCase{2, 3}, FormatCase{3, 0}, FormatCase{255, 0}})
        EXPECT_EQ(bytesPerSample(static_cast<SampleFormat>(c.code)), c.bytes) << c.code;
}
