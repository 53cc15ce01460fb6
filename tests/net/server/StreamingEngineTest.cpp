// The audio stream end to end: audio written into the ring reaches test phones on 127.0.0.1 through
// the real transport and TLS, as packets, stream formats and Status messages.

#include "net/protocol/FoldDown.h"
#include "tests/net/server/ClockedServerFixture.h"
#include "tests/net/server/StreamingSupport.h"

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

namespace tidewarden::test {
namespace {

using protocol::ChannelLayout;
using protocol::MessageType;
using protocol::SampleFormat;
using protocol::StatusFlag;

class Streaming : public ClockedServerFixture {
protected:
    // A paired phone "Anna" connected to a fresh server and listening with these capabilities
    // and options; null (after a failed assertion) if any step failed.
    std::unique_ptr<TestPhone> listeningAnna(std::uint32_t capabilities = 0, std::uint32_t options = 0,
                                             std::optional<protocol::Message>* format = nullptr) {
        const auto anna = pairPhone(store, "Anna");
        const auto port = startServer(config());
        EXPECT_NE(port, 0);
        auto phone = std::make_unique<TestPhone>("Anna");
        if (!phone->connect(port)) return nullptr;
        auto message = startListening(*phone, anna, capabilities, options);
        EXPECT_TRUE(message) << phone->failure;
        if (!message) return nullptr;
        if (format) *format = std::move(message);
        return phone;
    }

    std::uint16_t startWithLayout(std::size_t channels, ChannelLayout layout) {
        ring->setFormat(channels, static_cast<std::uint8_t>(layout));
        const auto port = startServer(config());
        // The first tick takes the layout over; phones start after that.
        if (port != 0) waitUntil([&] { return server->stats().channels == channels; });
        return port;
    }

    // The next Status flags, answering Pings and passing over Audio.
    static std::optional<std::uint32_t> nextStatus(TestPhone& phone) {
        for (;;) {
            const auto message = phone.next();
            if (!message) return std::nullopt;
            if (message->type == MessageType::Ping) {
                const auto value = protocol::decodePingPong(message->payload);
                phone.sendMessage([&](auto& out) { protocol::encodePong(out, *value); });
            } else if (message->type == MessageType::Status) {
                const auto status = protocol::decodeStatus(message->payload);
                if (!status) return std::nullopt;
                return status->flags;
            }
        }
    }
};

std::optional<protocol::AudioHeader> headerOf(const protocol::Message& audio, std::uint8_t channels,
                                              std::size_t bytes) {
    return protocol::decodeAudio(audio.payload, channels, nullptr, bytes);
}

TEST_F(Streaming, StereoAt48kHzArrivesBitExactInNumberedPackets) {
    // Offers and asks for 24-bit samples: a stereo source streams float all the same.
    std::optional<protocol::Message> formatMessage;
    const auto phonePtr = listeningAnna(0x6, 0x2, &formatMessage);
    ASSERT_TRUE(phonePtr && formatMessage);
    TestPhone& phone = *phonePtr;
    const auto format = protocol::decodeStreamFormat(formatMessage->payload);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate, 48000u);
    EXPECT_EQ(format->channels, 2);
    EXPECT_EQ(format->format, SampleFormat::Float32);
    EXPECT_EQ(format->framesPerPacket, 480);
    EXPECT_EQ(format->layout, ChannelLayout::Stereo);
    EXPECT_EQ(formatMessage->epoch, 1u);
    EXPECT_TRUE(logs.waitFor("\"Anna\" is listening"));

    const auto signal = testSignal(1440, 2);
    ASSERT_TRUE(writeFrames(*ring, 2, signal));
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto audio = phone.expect(MessageType::Audio);
        ASSERT_TRUE(audio) << phone.failure;
        EXPECT_EQ(audio->epoch, 1u);
        EXPECT_EQ(audio->payload.size(), 20u + 480 * 2 * 4);
        const auto header = headerOf(*audio, 2, 4);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->sequence, i);
        EXPECT_EQ(header->position, 480 * i);
        EXPECT_EQ(header->frames, 480);
        const auto samples = floatSamples(*audio, 2);
        ASSERT_EQ(samples.size(), 960u);
        EXPECT_EQ(std::memcmp(samples.data(), signal.data() + i * 960, 960 * sizeof(float)), 0) << "packet " << i;
    }

    // A second Start while listening sends nothing: the next message is the next packet.
    ASSERT_TRUE(phone.sendMessage([](auto& out) { protocol::encodeStart(out, {0, 0}); }));
    ASSERT_TRUE(waitUntil([&] { return server->stats().state == server::ServerState::streaming; }));
    ASSERT_TRUE(writeFrames(*ring, 2, testSignal(480, 2, 7)));
    const auto fourth = phone.expect(MessageType::Audio);
    ASSERT_TRUE(fourth) << phone.failure;
    EXPECT_EQ(headerOf(*fourth, 2, 4)->sequence, 3u);

    ASSERT_TRUE(phone.sendMessage([](auto& out) { protocol::encodeStop(out, {0}); }));
    EXPECT_TRUE(logs.waitFor("\"Anna\" stopped listening"));
    EXPECT_TRUE(waitUntil([&] { return server->stats().state == server::ServerState::connected; }));
    EXPECT_EQ(server->stats().packetsSent, 4u);
    EXPECT_EQ(server->stats().packetsSkipped, 0u);
}

TEST_F(Streaming, SurroundSourceReachesEachPhoneInItsVariant) {
    const auto port = startWithLayout(6, ChannelLayout::Surround51);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(logs.waitFor("channel layout 5.1 (6 ch)")) << logs.joined();
    EXPECT_EQ(server->stats().layoutName, "5.1");

    struct Case {
        const char* name;
        std::uint32_t capabilities, options;
        std::uint8_t channels;
        SampleFormat format;
        ChannelLayout layout;
    };
    const std::vector<Case> cases = {
        {"Stereo only", 0x0, 0x2, 2, SampleFormat::Float32, ChannelLayout::Stereo},
        {"Asks for stereo", 0x6, 0x3, 2, SampleFormat::Float32, ChannelLayout::Stereo},
        {"Surround", 0x2, 0x0, 6, SampleFormat::Float32, ChannelLayout::Surround51},
        {"Surround without 24-bit", 0x2, 0x2, 6, SampleFormat::Float32, ChannelLayout::Surround51},
        {"Surround 24-bit", 0x6, 0x2, 6, SampleFormat::Int24, ChannelLayout::Surround51},
    };
    std::vector<std::unique_ptr<TestPhone>> phones;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paired = pairPhone(store, c.name);
        phones.push_back(std::make_unique<TestPhone>(c.name));
        ASSERT_TRUE(phones.back()->connect(port)) << phones.back()->failure;
        const auto message = startListening(*phones.back(), paired, c.capabilities, c.options);
        ASSERT_TRUE(message) << phones.back()->failure;
        EXPECT_EQ(message->epoch, 2u);
        const auto format = protocol::decodeStreamFormat(message->payload);
        ASSERT_TRUE(format);
        EXPECT_EQ(format->channels, c.channels);
        EXPECT_EQ(format->format, c.format);
        EXPECT_EQ(format->layout, c.layout);
    }

    auto signal = testSignal(480, 6, 3);
    // Values whose 24-bit rounding is easy to get wrong: full scale, halves between steps.
    const float step = 1.0f / 8388608.0f;
    const float edges[] = {1.0f, -1.0f, 1.5f * step, 2.5f * step, -1.5f * step, -2.5f * step, 0.0f, 8388607.5f * step};
    std::copy(std::begin(edges), std::end(edges), signal.begin());
    ASSERT_TRUE(writeFrames(*ring, 6, signal));

    std::vector<protocol::Message> received;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        auto audio = phones[i]->expect(MessageType::Audio);
        ASSERT_TRUE(audio) << cases[i].name << ": " << phones[i]->failure;
        EXPECT_EQ(audio->epoch, 2u);
        received.push_back(std::move(*audio));
    }
    // One encoding per variant: phones of one variant get the same bytes.
    EXPECT_EQ(received[0].payload, received[1].payload);
    EXPECT_EQ(received[2].payload, received[3].payload);

    const auto stereo = floatSamples(received[0], 2);
    ASSERT_EQ(stereo.size(), 960u);
    const float g = 0.70710677f;
    for (std::size_t f = 0; f < 480; ++f) {
        const float* x = &signal[f * 6];
        EXPECT_FLOAT_EQ(stereo[2 * f], x[0] + g * x[2] + g * x[4]) << "frame " << f;
        EXPECT_FLOAT_EQ(stereo[2 * f + 1], x[1] + g * x[2] + g * x[5]) << "frame " << f;
    }
    const auto all = floatSamples(received[2], 6);
    ASSERT_EQ(all.size(), signal.size());
    EXPECT_EQ(std::memcmp(all.data(), signal.data(), all.size() * sizeof(float)), 0);

    const auto ints = int24Samples(received[4], 6);
    ASSERT_EQ(ints.size(), signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double expected =
            std::clamp(std::nearbyint(static_cast<double>(signal[i]) * 8388608.0), -8388608.0, 8388607.0);
        ASSERT_EQ(ints[i], static_cast<std::int32_t>(expected)) << "sample " << i << " = " << signal[i];
    }
    EXPECT_EQ(ints[2], 2);  // 1.5 steps: half to even
    EXPECT_EQ(ints[3], 2);  // 2.5 steps
    EXPECT_EQ(ints[0], 8388607);
}

TEST_F(Streaming, SourceRateChangeStartsANewEpochWithANewFormat) {
    const auto phonePtr = listeningAnna();
    ASSERT_TRUE(phonePtr);
    TestPhone& phone = *phonePtr;
    ASSERT_TRUE(writeFrames(*ring, 2, testSignal(480, 2)));
    const auto before = phone.expect(MessageType::Audio);
    ASSERT_TRUE(before) << phone.failure;
    EXPECT_EQ(before->epoch, 1u);

    ring->setSampleRate(44100.0);
    const auto format = phone.expect(MessageType::StreamFormat);
    ASSERT_TRUE(format) << phone.failure;
    EXPECT_EQ(format->epoch, 2u);
    EXPECT_EQ(protocol::decodeStreamFormat(format->payload)->sampleRate, 48000u);
    EXPECT_TRUE(logs.waitFor("source rate 44100 Hz → 48000 Hz")) << logs.joined();
    EXPECT_TRUE(logs.waitFor("stream epoch 2"));

    // 2048 frames at 44.1 kHz make more than four packets at 48 kHz once the filter has filled.
    ASSERT_TRUE(writeFrames(*ring, 2, testSignal(2048, 2, 5)));
    for (std::uint64_t i = 0; i < 4; ++i) {
        const auto audio = phone.expect(MessageType::Audio);
        ASSERT_TRUE(audio) << phone.failure;
        EXPECT_EQ(audio->epoch, 2u);
        const auto header = headerOf(*audio, 2, 4);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->sequence, i);
        EXPECT_EQ(header->position, 480 * i);
    }
    EXPECT_TRUE(waitUntil([&] { return server->stats().epoch == 2; }));
    EXPECT_EQ(server->stats().sourceRate, 44100.0) << "the screen shows the rate the server converts from";

    // Rate and layout changed at once (a host's prepareToPlay) are one format and one epoch.
    ring->setFormat(6, static_cast<std::uint8_t>(ChannelLayout::Surround51), 48000.0);
    const auto both = phone.expect(MessageType::StreamFormat);
    ASSERT_TRUE(both) << phone.failure;
    EXPECT_EQ(both->epoch, 3u);
    EXPECT_TRUE(logs.waitFor("channel layout 5.1 (6 ch)")) << logs.joined();
    EXPECT_TRUE(logs.waitFor("source rate 48000 Hz (no conversion)")) << logs.joined();
    EXPECT_TRUE(waitUntil([&] { return server->stats().channels == 6 && server->stats().epoch == 3; }));
    EXPECT_EQ(server->stats().sourceRate, 48000.0);

    ring->setFormat(2, static_cast<std::uint8_t>(ChannelLayout::Stereo), 44100.0);
    const auto stereo = phone.expect(MessageType::StreamFormat);
    ASSERT_TRUE(stereo) << phone.failure;
    EXPECT_EQ(stereo->epoch, 4u) << "the 5.1 change at 48 kHz made more than one epoch";
    ring->setSampleRate(48000.0);
    const auto back = phone.expect(MessageType::StreamFormat);
    ASSERT_TRUE(back) << phone.failure;
    EXPECT_EQ(back->epoch, 5u);
    EXPECT_TRUE(waitUntil([&] { return logs.count("source rate 48000 Hz (no conversion)") == 2; })) << logs.joined();
}

// A capture relabels the ring and goes on writing at the new rate at any moment, also while the
// queue reads it: no epoch may carry a frame of the other rate. Frames at 48 kHz hold 2.0 and pass
// through unchanged; frames at 44.1 kHz hold 1.0 and come out near 1.0 (the filter's ripple
// included). An epoch with both, or a 44.1 kHz epoch with a 48 kHz frame, read frames across a
// change.
TEST_F(Streaming, ARateChangeWhileTheRingIsReadNeverMixesTheRates) {
    const auto phonePtr = listeningAnna();
    ASSERT_TRUE(phonePtr);
    TestPhone& phone = *phonePtr;
    std::atomic<bool> running{true};
    std::thread capture([&] {
        // Bursts of changes a block or two apart, then a rate that holds for a few blocks written
        // at a pace (the queue drains what came before it saw the change).
        const std::vector<float> fast(256 * 2, 2.0f), slow(256 * 2, 1.0f);
        for (int burst = 0; running.load(); ++burst) {
            for (int change = 0; change < 6; ++change) {
                const bool toFast = (burst + change) % 2 == 0;
                ring->setSampleRate(toFast ? 48000.0 : 44100.0);
                for (int i = 0; i < 1 + change % 2; ++i) writeFrames(*ring, 2, toFast ? fast : slow);
            }
            for (int i = 0; i < 8; ++i) {
                writeFrames(*ring, 2, burst % 2 == 0 ? slow : fast);
                std::this_thread::sleep_for(std::chrono::microseconds(1500));
            }
        }
    });
    struct Epoch {
        bool fast = false, slow = false;
    };
    std::map<std::uint32_t, Epoch> epochs;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        const auto message = phone.next(2s);
        if (!message) break;
        if (message->type == MessageType::Ping) {
            const auto value = protocol::decodePingPong(message->payload);
            phone.sendMessage([&](auto& out) { protocol::encodePong(out, *value); });
        }
        if (message->type != MessageType::Audio) continue;
        for (const float sample : floatSamples(*message, 2)) {
            if (sample > 1.5f) epochs[message->epoch].fast = true;
            if (sample > 0.5f && sample < 1.2f) epochs[message->epoch].slow = true;
        }
    }
    running = false;
    capture.join();
    std::size_t mixed = 0;
    for (const auto& [epoch, seen] : epochs) mixed += seen.fast && seen.slow;
    EXPECT_GT(epochs.size(), 10u) << "the rates did not change often enough to tell";
    EXPECT_EQ(mixed, 0u) << "epochs with frames of both rates, of " << epochs.size();
}

TEST_F(Streaming, StatusReportsSilenceDropsAndAnOfflineHostOnEachChange) {
    const auto phonePtr = listeningAnna();
    ASSERT_TRUE(phonePtr);
    TestPhone& phone = *phonePtr;

    // More than a second without sound.
    advanceClock(1500ms);
    EXPECT_EQ(nextStatus(phone), StatusFlag::silent) << phone.failure;
    // Sound again: the packet, then the silence ends, with no second "silent" in between.
    ASSERT_TRUE(writeFrames(*ring, 2, testSignal(480, 2)));
    EXPECT_TRUE(phone.expect(MessageType::Audio)) << phone.failure;
    EXPECT_EQ(nextStatus(phone), 0u) << phone.failure;

    // A block the ring cannot take is dropped whole and reported once.
    ASSERT_FALSE(writeFrames(*ring, 2, std::vector<float>((ring->capacity + 1) * 2, 0.5f)));
    EXPECT_EQ(nextStatus(phone), StatusFlag::dropped) << phone.failure;
    EXPECT_TRUE(waitUntil([&] { return server->stats().framesDropped == ring->capacity + 1; }));
    ASSERT_TRUE(writeFrames(*ring, 2, testSignal(960, 2)));
    EXPECT_TRUE(phone.expect(MessageType::Audio)) << phone.failure;
    EXPECT_TRUE(phone.expect(MessageType::Audio)) << phone.failure;  // not a second Status

    server->setHostOffline(true);
    EXPECT_EQ(nextStatus(phone), StatusFlag::hostOffline) << phone.failure;
    server->setHostOffline(false);
    EXPECT_EQ(nextStatus(phone), 0u) << phone.failure;
}

TEST_F(Streaming, StalledPhoneIsSkippedOnceItsBacklogPassesTheLimit) {
    auto c = config();
    c.staleAfterMs = 60000.0;  // keep the stalled phone connected: this test is about skipping
    c.receiverTimeoutMs = 60000.0;
    ring->setFormat(12, static_cast<std::uint8_t>(ChannelLayout::Surround714));
    const auto port = startServer(std::move(c));
    ASSERT_NE(port, 0);
    ASSERT_TRUE(waitUntil([&] { return server->stats().channels == 12; }));

    const auto steady = pairPhone(store, "Steady");
    const auto stalled = pairPhone(store, "Stalled");
    TestPhone steadyPhone("Steady"), stalledPhone("Stalled");
    stalledPhone.receiveBufferBytes = 4096;
    ASSERT_TRUE(steadyPhone.connect(port)) << steadyPhone.failure;
    ASSERT_TRUE(stalledPhone.connect(port)) << stalledPhone.failure;
    ASSERT_TRUE(startListening(steadyPhone, steady, 0x2, 0)) << steadyPhone.failure;
    ASSERT_TRUE(startListening(stalledPhone, stalled, 0x2, 0)) << stalledPhone.failure;

    // The steady phone reads on its own thread; the stalled one reads nothing for now.
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> steadySequences;
    std::thread reader([&] {
        while (!stop.load()) {
            const auto message = steadyPhone.next(100ms);
            if (!message) continue;
            if (message->type == MessageType::Audio)
                steadySequences.push_back(headerOf(*message, 12, 4).value().sequence);
            if (message->type == MessageType::Ping) {
                const auto value = protocol::decodePingPong(message->payload);
                steadyPhone.sendMessage([&](auto& out) { protocol::encodePong(out, *value); });
            }
        }
        while (const auto message = steadyPhone.next(300ms))
            if (message->type == MessageType::Audio)
                steadySequences.push_back(headerOf(*message, 12, 4).value().sequence);
    });

    // Produce at twice real time until the stalled phone has missed a few packets.
    const auto block = testSignal(960, 12);
    const auto guard = std::chrono::steady_clock::now() + 30s;
    double largestBacklog = 0.0;
    while (server->stats().packetsSkipped < 10 && std::chrono::steady_clock::now() < guard) {
        writeFrames(*ring, 12, block);
        largestBacklog = std::max(largestBacklog, server->stats().maxQueuedMs);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waitUntil([&] { return ring->filledFrames() == 0; }));
    stop = true;
    reader.join();
    EXPECT_GT(largestBacklog, 200.0);

    // Now the stalled phone reads what was queued for it: packets with a gap and a drop report.
    std::vector<std::uint64_t> stalledSequences;
    bool dropReported = false;
    while (const auto message = stalledPhone.next(500ms)) {
        if (message->type == MessageType::Audio) stalledSequences.push_back(headerOf(*message, 12, 4).value().sequence);
        if (message->type == MessageType::Status)
            dropReported = dropReported || (protocol::decodeStatus(message->payload)->flags & StatusFlag::dropped);
    }
    const auto stats = server->stats();
    ASSERT_GE(stats.packetsSkipped, 10u);
    EXPECT_TRUE(dropReported);
    ASSERT_FALSE(stalledSequences.empty());
    EXPECT_LT(stalledSequences.size(), steadySequences.size());
    bool gap = false;
    for (std::size_t i = 1; i < stalledSequences.size(); ++i) {
        ASSERT_GT(stalledSequences[i], stalledSequences[i - 1]);
        gap = gap || stalledSequences[i] != stalledSequences[i - 1] + 1;
    }
    EXPECT_TRUE(gap || stalledSequences.back() + 1 < stats.packetsSent);
    // Every packet either reached a phone or was counted as skipped for it.
    EXPECT_EQ(stalledSequences.size() + steadySequences.size() + stats.packetsSkipped, 2 * stats.packetsSent);
}

}  // namespace
}  // namespace tidewarden::test
