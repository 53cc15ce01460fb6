// The recorder across connections: the time between the last packet of one connection and the
// first of the next is recorded as silence, counts against --seconds, and shows as one gap.

#include "receiver/ListenRecorder.h"
#include "net/protocol/ProtocolParser.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tidewarden::test {
namespace {

using Clock = std::chrono::steady_clock;

protocol::Message parsed(const std::vector<std::uint8_t>& bytes) {
    protocol::StreamParser parser;
    EXPECT_TRUE(parser.feed(bytes));
    auto m = parser.next();
    EXPECT_TRUE(m);
    return m ? *m : protocol::Message{};
}

protocol::Message formatMessage(std::uint32_t epoch, protocol::SampleFormat format) {
    std::vector<std::uint8_t> bytes;
    protocol::encodeStreamFormat(bytes, epoch, {48000, 2, format, 480, protocol::ChannelLayout::Stereo});
    return parsed(bytes);
}

// A packet of 480 frames, every sample `value`.
protocol::Message audioMessage(std::uint32_t epoch, std::uint64_t sequence, float value, bool int24) {
    const std::vector<float> samples(960, value);
    std::vector<std::uint8_t> bytes;
    const protocol::AudioHeader header{sequence, sequence * 480, 480};
    if (int24) protocol::encodeAudioInt24(bytes, epoch, header, 2, samples.data());
    else protocol::encodeAudio(bytes, epoch, header, 2, samples.data());
    return parsed(bytes);
}

struct Outcome {
    audio::WavData wav;
    std::string summary;
    std::vector<std::string> lines;
};

// 10 packets, the connection lost, `away` later 10 more on a new connection (epoch 1 again), the
// first `together` of them arriving at once (a burst), the rest 10 ms apart.
Outcome runAcrossALoss(std::chrono::milliseconds away, bool int24, std::uint64_t frameLimit, const std::string& file,
                       std::uint64_t together = 1) {
    receiver::ListenRecorder recorder(file, frameLimit);
    std::string error;
    Outcome o;
    const auto format = int24 ? protocol::SampleFormat::Int24 : protocol::SampleFormat::Float32;
    auto t = Clock::now();
    for (int connection = 0; connection < 2; ++connection) {
        if (const auto line = recorder.onStreamFormat(formatMessage(1, format), &error)) o.lines.push_back(*line);
        for (std::uint64_t p = 0; p < 10 && !recorder.reachedLimit(); ++p) {
            EXPECT_TRUE(recorder.onAudio(audioMessage(1, p, 0.5f, int24), &error, t)) << error;
            if (const auto line = recorder.takeResumedStatus()) o.lines.push_back(*line);
            if (connection == 0 || p + 1 >= together) t += std::chrono::milliseconds(10);
        }
        if (connection == 0) {
            o.lines.push_back(recorder.connectionLost());
            t += away - std::chrono::milliseconds(10);  // the next packet arrives `away` after the last one
        }
    }
    EXPECT_TRUE(recorder.finish(&error)) << error;
    o.summary = recorder.summary();
    if (!file.empty()) {
        auto wav = audio::readWavFile(file, &error);
        EXPECT_TRUE(wav) << error;
        if (wav) o.wav = *wav;
    }
    return o;
}

TEST(ListenRecorderAcrossConnections, RecordsTheTimeWithoutAudioAsSilenceInEitherFormat) {
    TempDir dir;
    for (const bool int24 : {false, true}) {
        SCOPED_TRACE(int24 ? "int24" : "float32");
        const auto o = runAcrossALoss(std::chrono::milliseconds(2000), int24, 0, dir.file("loss.wav"));
        // 2 s from the last packet's arrival to the next one's; that next packet's own 480
        // frames end the stretch, so 2 s - 10 ms of silence lies between.
        ASSERT_EQ(o.wav.frames(), 4800u + (96000u - 480u) + 4800u);
        EXPECT_EQ(o.wav.samples[4799 * 2], 0.5f);
        EXPECT_EQ(o.wav.samples[4800 * 2], 0.0f);
        EXPECT_EQ(o.wav.samples[(4800 + 95519) * 2 + 1], 0.0f);
        EXPECT_EQ(o.wav.samples[(4800 + 95520) * 2], 0.5f);
        EXPECT_EQ(o.summary, "received: 20 packets, 9600 frames, 1 gaps, 2 epochs");
        EXPECT_EQ(o.lines,
                  (std::vector<std::string>{
                      "format: epoch 1, 48000 Hz, 2 ch, " + std::string(int24 ? "int24" : "float32") + ", Stereo",
                      "status: reconnecting",
                      "format: epoch 1, 48000 Hz, 2 ch, " + std::string(int24 ? "int24" : "float32") + ", Stereo",
                      "status: none"}));
    }
}

// The new connection's first packets come in a burst (they waited in the socket, or the computer
// caught up after a stall): its audio began as long before the first arrival as the burst is long,
// and the silence ends there. The file still keeps to the wall clock: from the first packet's start
// to the last one's arrival.
TEST(ListenRecorderAcrossConnections, ABurstAfterTheReturnIsNotCountedTwice) {
    TempDir dir;
    const auto o = runAcrossALoss(std::chrono::milliseconds(2000), false, 0, dir.file("burst.wav"), 5);
    // The first packet ends 10 ms before the first arrival, and the span ends 50 ms after it: 4800
    // frames, then 2 s - 50 ms of silence, then 4800 frames.
    ASSERT_EQ(o.wav.frames(), 4800u + (96000u - 2400u) + 4800u);
    EXPECT_EQ(o.wav.samples[(4800 + 93599) * 2], 0.0f);
    EXPECT_EQ(o.wav.samples[(4800 + 93600) * 2], 0.5f);
    EXPECT_EQ(o.summary, "received: 20 packets, 9600 frames, 1 gaps, 2 epochs");
}

TEST(ListenRecorderAcrossConnections, TheLimitCountsTheTimeLostAndAQuickReturnAddsNothing) {
    TempDir dir;
    // --seconds 1: 0.1 s heard, 1 s away fills the rest; nothing of the second connection fits.
    const auto limited = runAcrossALoss(std::chrono::milliseconds(1000), false, 48000, dir.file("limited.wav"));
    EXPECT_EQ(limited.wav.frames(), 48000u);
    EXPECT_EQ(limited.summary, "received: 10 packets, 4800 frames, 1 gaps, 2 epochs");
    // Back one packet later: no silence, still one gap.
    const auto quick = runAcrossALoss(std::chrono::milliseconds(10), false, 0, dir.file("quick.wav"));
    EXPECT_EQ(quick.wav.frames(), 9600u);
    EXPECT_EQ(quick.summary, "received: 20 packets, 9600 frames, 1 gaps, 2 epochs");
    // Without a file the counts are the same.
    EXPECT_EQ(runAcrossALoss(std::chrono::milliseconds(1000), false, 48000, "").summary,
              "received: 10 packets, 4800 frames, 1 gaps, 2 epochs");
}

// A paired computer that floods after a reconnection (thousands of packets at once) cannot make
// the receiver hold them without bound: the hold ends early at its limit, and every packet still
// reaches the file.
TEST(ListenRecorderAcrossConnections, AFloodAfterTheReturnIsHeldWithinItsBound) {
    TempDir dir;
    receiver::ListenRecorder recorder(dir.file("flood.wav"), 0);
    std::string error;
    auto t = Clock::now();
    ASSERT_TRUE(recorder.onStreamFormat(formatMessage(1, protocol::SampleFormat::Float32), &error)) << error;
    ASSERT_TRUE(recorder.onAudio(audioMessage(1, 0, 0.5f, false), &error, t)) << error;
    recorder.connectionLost();
    t += std::chrono::seconds(1);
    ASSERT_TRUE(recorder.onStreamFormat(formatMessage(1, protocol::SampleFormat::Float32), &error)) << error;
    constexpr std::uint64_t kFlood = 3000;  // 30 s of audio, 11 MB, all in the same instant
    std::size_t mostHeld = 0;
    for (std::uint64_t p = 0; p < kFlood; ++p) {
        ASSERT_TRUE(recorder.onAudio(audioMessage(1, p, 0.25f, false), &error, t)) << error;
        mostHeld = std::max(mostHeld, recorder.heldBytes());
    }
    EXPECT_LE(mostHeld, receiver::ListenRecorder::kMaxHeldBytes);
    EXPECT_LE(mostHeld, receiver::ListenRecorder::kMaxHeldPackets * 480 * 2 * sizeof(float));
    ASSERT_TRUE(recorder.finish(&error)) << error;
    EXPECT_EQ(recorder.summary(), "received: 3001 packets, 1440480 frames, 1 gaps, 2 epochs");
    const auto wav = audio::readWavFile(dir.file("flood.wav"), &error);
    ASSERT_TRUE(wav) << error;
    // Every flooded frame is in the file after the first packet; the flood's start lies before the
    // loss, so no silence is added between.
    ASSERT_EQ(wav->frames(), 480u * (kFlood + 1));
    EXPECT_EQ(wav->samples.back(), 0.25f);
}

}  // namespace
}  // namespace tidewarden::test
