/*
 * Tests both directions of WAV handling: parseWav and readWavFile turn bytes into float samples,
 * and WavWriter puts samples into a file. The parser tests build files in memory with wavBytes,
 * which can leave out a chunk or carry odd header values. The writer tests go through real files
 * in a shared temporary folder, calling open, then the write methods, then finish, before reading
 * anything back. Failures are checked through the error string, which must contain a fragment
 * naming the cause.
 */
#include "audio/WavFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

using tidewarden::audio::parseWav;
using tidewarden::audio::WavWriter;

namespace {

// A WAV file in memory: header fields as given, then the raw data bytes.
std::vector<std::uint8_t> wavBytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                   const std::vector<std::uint8_t>& data, bool withFmt = true, bool withData = true) {
    // The size in the RIFF header stays 0, so these files parse only if the parser goes by the
    // buffer length and the chunk sizes instead.
    std::vector<std::uint8_t> b;
    // Appends the bytes as they lie in memory. WAV fields are little-endian, so u16 and u32 build
    // a correct header on a little-endian host.
    auto put = [&](const void* p, std::size_t n) {
        b.insert(b.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    };
    auto u16 = [&](std::uint16_t v) { put(&v, 2); };
    auto u32 = [&](std::uint32_t v) { put(&v, 4); };
    put("RIFF", 4);
    u32(0);
    put("WAVE", 4);
    put("LIST", 4);  // a chunk to skip
    // An odd chunk size: the pad byte is not counted in it. A parser that skipped 3 bytes instead
    // of 4 would read the next chunk's name one byte too early and find neither format nor data.
    u32(3);
    put("abc\0", 4);  // 3 bytes + pad byte
    if (withFmt) {
        put("fmt ", 4);
        u32(16);
        u16(format);
        u16(channels);
        u32(rate);
        // Bytes per second, for example 44100 * 2 * 16 / 8 = 176400. The field after it is the
        // size of one frame, here 4.
        u32(rate * channels * bits / 8);
        u16(static_cast<std::uint16_t>(channels * bits / 8));
        u16(bits);
    }
    if (withData) {
        put("data", 4);
        u32(static_cast<std::uint32_t>(data.size()));
        put(data.data(), data.size());
    }
    return b;
}

std::filesystem::path tempFile(const char* name) {
    // Made on the first call and kept until the program exits, so all paths lie in one folder and
    // callers must pick distinct names.
    static const tidewarden::test::TempDir folder;
    return folder.file(name);
}

}  // namespace

// Each sample is divided by 2 to the power of bits - 1, so the lowest integer gives exactly -1 and
// the highest stays just below 1. In the 16-bit row, bytes 00 80 are -32768, giving -1, and FF 7F
// are 32767, giving 32767 / 32768. The 32-bit row leaves out the highest integer, because a float
// would round it up to 1. Four samples in two channels make the two frames checked below.
TEST(Wav, IntegerSamplesBecomeFloatsByExactDivision) {
    struct Case {
        std::uint16_t bits;
        std::vector<std::uint8_t> data;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {16,
         {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF},
         {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f, -1.0f / 32768.0f}},
        {24,
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
         {-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f, -1.0f / 8388608.0f}},
        {32,
         {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         {-1.0f, 0.5f, 256.0f / 2147483648.0f, -1.0f / 2147483648.0f}},
    };
    for (const auto& c : cases) {
        const auto bytes = wavBytes(1, 2, 44100, c.bits, c.data);
        std::string error;
        const auto wav = tidewarden::audio::parseWav(bytes.data(), bytes.size(), &error);
        ASSERT_TRUE(wav.has_value()) << c.bits << ": " << error;
        EXPECT_EQ(wav->sampleRate, 44100u);
        EXPECT_EQ(wav->channels, 2u);
        EXPECT_EQ(wav->frames(), 2u);
        EXPECT_EQ(wav->samples, c.expected) << c.bits << "-bit";
    }
}

TEST(Wav, RejectsWhatItCannotPlayWithASentence) {
    const std::vector<std::uint8_t> fourBytes(4, 0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // Each row is meant to fail for one reason only. The 13-channel row carries 26 bytes, one
    // whole 16-bit frame, and the 64-bit row carries 8, so neither can be refused for lack of
    // audio. In the last row 3 bytes fall short of the 4-byte frame.
    const Case cases[] = {
        {"empty", {}, "not a WAV file"},
        {"no fmt", wavBytes(1, 2, 48000, 16, fourBytes, false), "no format chunk"},
        {"no data", wavBytes(1, 2, 48000, 16, fourBytes, true, false), "no data chunk"},
        {"0 channels", wavBytes(1, 0, 48000, 16, fourBytes), "channel count"},
        {"13 channels", wavBytes(1, 13, 48000, 16, std::vector<std::uint8_t>(26, 0)), "channel count"},
        {"8-bit", wavBytes(1, 2, 48000, 8, fourBytes), "sample format"},
        {"64-bit float", wavBytes(3, 1, 48000, 64, std::vector<std::uint8_t>(8, 0)), "sample format"},
        {"a-law", wavBytes(6, 1, 48000, 16, fourBytes), "sample format"},
        {"rate 0", wavBytes(1, 2, 0, 16, fourBytes), "sample rate"},
        {"no whole frame", wavBytes(1, 2, 48000, 16, {1, 2, 3}), "no audio"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(tidewarden::audio::parseWav(c.bytes.data(), c.bytes.size(), &error).has_value()) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// The data chunk declares 4 bytes but 3 remain. The first sample, bytes 00 40, is 16384 / 32768 =
// 0.5 and is kept; the lone byte after it is dropped instead of failing the whole file.
TEST(Wav, TruncatedDataChunkKeepsTheWholeFramesThatAreThere) {
    auto bytes = wavBytes(1, 1, 48000, 16, {0x00, 0x40, 0x00, 0xC0});
    bytes.pop_back();  // the last sample is cut in half; its declared size now overruns the file
    std::string error;
    const auto wav = tidewarden::audio::parseWav(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(wav.has_value()) << error;
    EXPECT_EQ(wav->samples, std::vector<float>{0.5f});
}

TEST(Wav, WriterRoundTripsFloatAndInt24Exactly) {
    const auto floatPath = tempFile("f.wav");
    const auto intPath = tempFile("i.wav");
    const std::vector<float> samples{0.0f, -1.0f, 0.123456789f, 1e-30f, 0.75f, -0.5f};
    // Little-endian triples: 1, -1, -8388608 and 8388607, the smallest steps and both ends of the
    // 24-bit range.
    const std::vector<std::uint8_t> int24{0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
    std::string error;
    {
        // The inner scope destroys both writers before the files are read.
        tidewarden::audio::WavWriter w;
        ASSERT_TRUE(w.open(floatPath, 48000, 2, tidewarden::audio::WavWriter::Format::Float32, &error)) << error;
        ASSERT_TRUE(w.writeFloat(samples.data(), 2));
        // Lengths are in frames, so two stereo frames used 4 floats and the third frame starts at
        // offset 4. Two calls show that a later write appends and that finish records the total.
        ASSERT_TRUE(w.writeFloat(samples.data() + 4, 1));
        ASSERT_TRUE(w.finish(&error)) << error;
        tidewarden::audio::WavWriter v;
        ASSERT_TRUE(v.open(intPath, 48000, 2, tidewarden::audio::WavWriter::Format::Int24, &error)) << error;
        ASSERT_TRUE(v.writeInt24(int24.data(), 2));
        ASSERT_TRUE(v.finish(&error)) << error;
    }
    const auto f = tidewarden::audio::readWavFile(floatPath, &error);
    ASSERT_TRUE(f.has_value()) << error;
    EXPECT_TRUE(f->isFloat);
    // Compared bit for bit in effect: 1e-30 would become 0 if the samples passed through an
    // integer format on the way.
    EXPECT_EQ(f->samples, samples);
    const auto i = tidewarden::audio::readWavFile(intPath, &error);
    ASSERT_TRUE(i.has_value()) << error;
    EXPECT_EQ(i->bitsPerSample, 24u);
    EXPECT_EQ(i->samples, (std::vector<float>{1.0f / 8388608.0f, -1.0f / 8388608.0f, -1.0f, 8388607.0f / 8388608.0f}));
    std::filesystem::remove(floatPath);
    std::filesystem::remove(intPath);
}

TEST(Wav, MissingFileIsAnError) {
    std::string error;
    EXPECT_FALSE(tidewarden::audio::readWavFile("/nonexistent/dir/x.wav", &error).has_value());
    // The failure to open gets its own wording, so a wrong path is not reported as a bad WAV file.
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// The header keeps the byte rate in 32 bits and the frame size in 16: the writer refuses a shape
// they cannot hold (and makes no file) instead of writing a wrapped header.
TEST(Wav, WriterRefusesAShapeItsHeaderCannotHold) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        tidewarden::audio::WavWriter::Format format;
        bool opens;
    };
    // The rows sit on both sides of each limit. A rate of 8 keeps the byte rate small, so the
    // 16383 and 16384 channel rows test the frame size alone: 65532 fits in 16 bits and 65536 does
    // not. A zero rate or channel count is refused with the same message.
    const Case cases[] = {
        {536870911, 2, tidewarden::audio::WavWriter::Format::Float32, true},   // byte rate 4294967288: still fits
        {536870912, 2, tidewarden::audio::WavWriter::Format::Float32, false},  // byte rate 2^32 would read as 0
        {600000000, 2, tidewarden::audio::WavWriter::Format::Float32, false},
        {0xFFFFFFFFu, 1, tidewarden::audio::WavWriter::Format::Int24, false},
        {48000, 0, tidewarden::audio::WavWriter::Format::Float32, false},
        {0, 2, tidewarden::audio::WavWriter::Format::Float32, false},
        {8, 16383, tidewarden::audio::WavWriter::Format::Float32, true},   // a frame of 65532 bytes
        {8, 16384, tidewarden::audio::WavWriter::Format::Float32, false},  // a frame of 65536 bytes
        {48000, 12, tidewarden::audio::WavWriter::Format::Int24, true},
    };
    const auto path = tempFile("shape.wav");
    for (const auto& c : cases) {
        // A file left by an earlier row would make the check that a refused open creates nothing
        // fail.
        std::filesystem::remove(path);
        std::string error;
        tidewarden::audio::WavWriter w;
        const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch";
        ASSERT_EQ(w.open(path, c.rate, c.channels, c.format, &error), c.opens) << what;
        if (!c.opens) {
            EXPECT_NE(error.find("cannot hold"), std::string::npos) << what << ": " << error;
            EXPECT_FALSE(std::filesystem::exists(path)) << what;
            continue;
        }
        ASSERT_TRUE(w.finish(&error)) << error;
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // No samples were written, so only the header is there: 12 bytes for RIFF and WAVE, 24 for
        // the format chunk and 8 for the data chunk's name and size.
        ASSERT_EQ(header.size(), 44u) << what;
        const auto le = [&](std::size_t at, int bytes) {
            std::uint64_t v = 0;
            // Starts at the highest byte and shifts down to the lowest: 80 BB 00 00 gives 0xBB80,
            // which is 48000.
            for (int i = bytes - 1; i >= 0; --i) v = v << 8 | header[at + static_cast<std::size_t>(i)];
            return v;
        };
        // Held in 64 bits so that the expected byte rate cannot wrap and agree with a wrapped
        // header.
        const std::uint64_t frame =
            std::uint64_t{c.channels} * (c.format == tidewarden::audio::WavWriter::Format::Float32 ? 4 : 3);
        EXPECT_EQ(le(24, 4), c.rate) << what;
        EXPECT_EQ(le(28, 4), frame * c.rate) << what;
        EXPECT_EQ(le(32, 2), frame) << what;
    }
    std::filesystem::remove(path);
}
