// Every server of a process on one engine: one I/O thread for all of them, made with the first
// server and ended with the last, one wake for all the servers whose packets fall due together,
// and no server that stalls delaying another's packets.

#include "tests/net/server/StreamingSupport.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ThreadNames.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tidewarden::test {
namespace {

using protocol::MessageType;

class ServerEngineTest : public ServerFixture {
protected:
    // A server of its own ring, listening on 127.0.0.1; null (after a failed assertion) if it did not.
    struct Instance {
        std::unique_ptr<audio::AudioRing> ring = std::make_unique<audio::AudioRing>();
        std::unique_ptr<server::StreamServer> server;
        std::uint16_t port = 0;
    };
    Instance startInstance(const std::string& name, std::size_t channels = 2) {
        Instance instance;
        if (channels == 12)
            instance.ring->setFormat(12, static_cast<std::uint8_t>(protocol::ChannelLayout::Surround714));
        auto c = config();
        c.name = name;
        c.staleAfterMs = 60000.0;  // a stalled phone stays connected: it is the point of the test
        c.receiverTimeoutMs = 60000.0;
        instance.server = std::make_unique<server::StreamServer>(*instance.ring, std::move(c));
        instance.server->setLogHandler(logs.handler());
        EXPECT_TRUE(instance.server->start());
        EXPECT_TRUE(waitUntil(
            [&] { return instance.server->stats().port != 0 && instance.server->stats().channels == channels; }));
        instance.port = instance.server->stats().port;
        return instance;
    }
};

TEST_F(ServerEngineTest, ServersShareOneIoThreadThatEndsWithTheLastOfThem) {
    std::vector<Instance> instances;
    for (int i = 0; i < 6; ++i) instances.push_back(startInstance("Track " + std::to_string(i)));
    EXPECT_EQ(threadNames().count("tw-server"), 1u);
    // Each server ends before its ring goes: erasing moves the later instances over the first,
    // ring before server.
    for (int i = 0; i < 5; ++i) instances[static_cast<std::size_t>(i)].server.reset();
    instances.erase(instances.begin(), instances.begin() + 5);
    EXPECT_EQ(threadNames().count("tw-server"), 1u) << "the engine ended while a server still runs";
    instances.front().server->stop();
    EXPECT_EQ(threadNames().count("tw-server"), 1u) << "a stopped server still holds the engine";
    instances.clear();
    EXPECT_EQ(threadNames().count("tw-server"), 0u);
    // And a later server makes a new one.
    instances.push_back(startInstance("Again"));
    EXPECT_EQ(threadNames().count("tw-server"), 1u);
}

// Two instances of one host fed by one audio thread. The first has a phone that stopped reading
// (its backlog grows to the skip limit) and a connection stuck in its TLS handshake; the second's
// phone still gets every packet at the block pace.
TEST_F(ServerEngineTest, AStalledServerNeverDelaysAnothersPackets) {
    // 7.1.4 on the stalled one, so its phone's socket fills within the test.
    auto stalledInstance = startInstance("Stalled Track", 12);
    auto steadyInstance = startInstance("Steady Track");
    const auto stalled = pairPhone(store, "Stalled");
    const auto steady = pairPhone(store, "Steady");

    TestPhone stalledPhone("Stalled"), steadyPhone("Steady"), halfway("Halfway");
    stalledPhone.receiveBufferBytes = 4096;
    ASSERT_TRUE(stalledPhone.connect(stalledInstance.port)) << stalledPhone.failure;
    ASSERT_TRUE(startListening(stalledPhone, stalled, 0x2, 0)) << stalledPhone.failure;
    ASSERT_TRUE(halfway.connectTcp(stalledInstance.port));  // and never says a word of TLS
    ASSERT_TRUE(steadyPhone.connect(steadyInstance.port)) << steadyPhone.failure;
    ASSERT_TRUE(startListening(steadyPhone, steady, 0x2, 0)) << steadyPhone.failure;

    // The host's audio thread: one 10 ms block to each instance, at the real pace.
    std::atomic<bool> running{true};
    std::thread audio([&] {
        const auto surround = testSignal(480, 12), stereo = testSignal(480, 2);
        auto next = std::chrono::steady_clock::now();
        while (running.load()) {
            writeFrames(*stalledInstance.ring, 12, surround);
            writeFrames(*steadyInstance.ring, 2, stereo);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<std::chrono::steady_clock::time_point> arrivals;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        const auto message = steadyPhone.next(2s);
        ASSERT_TRUE(message) << steadyPhone.failure;
        if (message->type == MessageType::Audio) arrivals.push_back(std::chrono::steady_clock::now());
        if (message->type == MessageType::Ping) {
            const auto value = protocol::decodePingPong(message->payload);
            steadyPhone.sendMessage([&](auto& out) { protocol::encodePong(out, *value); });
        }
    }
    running = false;
    audio.join();

    // The stalled phone really stalled: its packets piled up until they were skipped.
    const auto stalledStats = stalledInstance.server->stats();
    EXPECT_GT(stalledStats.packetsSkipped, 0u) << "largest backlog " << stalledStats.maxQueuedMs << " ms";
    // 300 packets in 3 s. A server held up behind the other would deliver next to none once the
    // stalled phone's socket is full; the bounds leave room for a busy machine (and the sanitizer
    // builds), not for that.
    EXPECT_GE(arrivals.size(), 150u);
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    EXPECT_LT(longest, 1s) << "the steady phone waited that long for a packet";
}

// Four instances of one host, fed by one audio thread in blocks of 256 frames, whose phones start
// listening at odd moments: every stream starts on the phase of the first, so all of them end
// their packets in the same blocks (and one wake sends them all). The audio tells: each sample is
// its frame's place on the host's timeline, and every phone's packets begin at the same place
// modulo a packet.
TEST_F(ServerEngineTest, InstancesOfOneHostEndTheirPacketsInTheSameBlocks) {
    constexpr std::size_t kInstances = 4, kBlock = 256, kPacket = 480;
    std::vector<Instance> instances;
    for (std::size_t i = 0; i < kInstances; ++i) instances.push_back(startInstance("Bus " + std::to_string(i)));

    std::atomic<bool> running{true};
    std::thread audio([&] {
        std::vector<float> block(kBlock * 2);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t b = 0; running.load(); ++b) {
            for (std::size_t f = 0; f < kBlock; ++f) {
                // Exact in a float: a whole number under 2^13 over a power of two.
                const float place = static_cast<float>((b * kBlock + f) % (10 * kPacket)) / 8192.0f;
                block[2 * f] = block[2 * f + 1] = place;
            }
            for (auto& instance : instances) writeFrames(*instance.ring, 2, block);
            std::this_thread::sleep_until(start + std::chrono::microseconds((b + 1) * kBlock * 1000000 / 48000));
        }
    });

    std::vector<std::unique_ptr<TestPhone>> phones;
    std::vector<std::size_t> residues;
    for (std::size_t i = 0; i < kInstances; ++i) {
        const auto paired = pairPhone(store, "Phone " + std::to_string(i));
        phones.push_back(std::make_unique<TestPhone>("Phone " + std::to_string(i)));
        ASSERT_TRUE(phones.back()->connect(instances[i].port)) << phones.back()->failure;
        ASSERT_TRUE(startListening(*phones.back(), paired, 0, 0)) << phones.back()->failure;
        const auto first = phones.back()->expect(MessageType::Audio);
        ASSERT_TRUE(first) << phones.back()->failure;
        const auto samples = floatSamples(*first, 2);
        ASSERT_EQ(samples.size(), kPacket * 2);
        residues.push_back(static_cast<std::size_t>(std::lround(samples[0] * 8192.0f)) % kPacket);
        std::this_thread::sleep_for(std::chrono::milliseconds(17 + 6 * i));  // not on a packet's beat
    }
    running = false;
    audio.join();
    for (std::size_t i = 1; i < kInstances; ++i)
        EXPECT_EQ(residues[i], residues[0]) << "instance " << i << " cuts its packets elsewhere on the timeline";
}

}  // namespace
}  // namespace tidewarden::test
