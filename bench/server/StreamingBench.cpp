// Server streaming costs, with real TLS 1.3 sessions.
//
// 1. Tick CPU: the server's tick (ring read, packets, encodings, TLS encryption for every
//    listener) driven directly on this thread against an in-memory transport, as CPU time per
//    second of audio, in percent of one core, for 1, 2, 4 and 8 listeners of a stereo and a 7.1.4
//    source (listeners of mixed variants). Baseline of the same run: one stereo listener.
// 2. Latency: a producer thread writes the ring like a host (256-frame blocks paced by the clock);
//    a loopback phone on the real transport notes when each packet's plaintext arrives. Latency
//    is that time minus the time the packet's first frame was written; p50 and p99.

#include "audio/AudioRing.h"
#include "audio/RingWriter.h"
#include "net/ProtocolAudio.h"
#include "net/ProtocolMessages.h"
#include "net/ProtocolParser.h"
#include "net/StreamServer.h"
#include "net/StreamServerImpl.h"
#include "security/Crypto.h"
#include "security/TlsContext.h"
#include "tests/net/MemoryServer.h"
#include "tests/net/ServerTestSupport.h"
#include "tests/net/TestPhone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

namespace tidewarden {
namespace {

using namespace std::chrono_literals;
using protocol::ChannelLayout;
using protocol::MessageType;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using test::MemoryServer;

// A phone over memory: its own TLS client session talking to one peer of the MemoryServer.
struct MemoryPhone {
    MemoryPhone(MemoryServer& s, std::shared_ptr<tls::Context> context) : server(s), session(std::move(context)) {
        id = server.connect();
    }

    // Moves bytes both ways until nothing moves; messages from the server are parsed (and kept
    // only when `keep`).
    void pump(bool keep = true) {
        for (bool moved = true; moved;) {
            moved = false;
            std::vector<std::uint8_t> out;
            session.takeOutgoing(out);
            if (!out.empty()) {
                server.onReceived(id, out.data(), out.size());
                moved = true;
            }
            auto& box = server.outbox[id];
            if (!box.empty()) {
                std::vector<std::uint8_t> in;
                in.swap(box);
                plain.clear();
                session.receive(in.data(), in.size(), plain);
                parser.feed(plain);
                while (auto message = parser.next())
                    if (keep) messages.push_back(std::move(*message));
                moved = true;
            }
            server.completeWrites();
        }
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        session.send(bytes.data(), bytes.size());
        pump();
    }
    const protocol::Message* find(MessageType type) const {
        for (const auto& m : messages)
            if (m.type == type) return &m;
        return nullptr;
    }

    // Handshake, Hello, AuthResponse with the paired key, Start with the options.
    bool listen(const test::PairedPhone& paired, std::uint32_t capabilities, std::uint32_t options) {
        session.startHandshake();
        pump();
        std::vector<std::uint8_t> bytes;
        protocol::encodeHello(bytes, {protocol::Role::phone, capabilities, paired.name});
        send(bytes);
        const auto* challengeMessage = find(MessageType::AuthChallenge);
        if (!challengeMessage) return false;
        const auto challenge = protocol::decodeAuthChallenge(challengeMessage->payload);
        bytes.clear();
        protocol::encodeAuthResponse(
            bytes, {paired.deviceId, security::authMac(paired.key, challenge->senderId, challenge->nonce, paired.deviceId)});
        send(bytes);
        if (!find(MessageType::AuthOk)) return false;
        bytes.clear();
        protocol::encodeStart(bytes, {0, options});
        send(bytes);
        return find(MessageType::StreamFormat) != nullptr;
    }

    MemoryServer& server;
    tls::Session session;
    std::uint64_t id = 0;
    protocol::StreamParser parser;
    std::vector<std::uint8_t> plain;
    std::vector<protocol::Message> messages;
};

struct Variant {
    std::uint32_t capabilities, options;
};
// Mixed variants: fold-down, 24-bit, float all channels, in turn.
const Variant mixed[] = {{0x0, 0x0}, {0x6, 0x2}, {0x2, 0x0}};

// CPU seconds of tick() per second of audio.
double tickCpuPerAudioSecond(std::size_t channels, ChannelLayout layout, std::size_t listeners) {
    test::TempDir dir;
    security::PairingStore store(dir.file("pairing"));
    store.loadOrCreate();
    std::vector<test::PairedPhone> paired;
    for (std::size_t i = 0; i < listeners; ++i) paired.push_back(test::pairPhone(store, "Phone " + std::to_string(i)));

    AudioRing ring;
    ring.setFormat(channels, static_cast<std::uint8_t>(layout));
    ServerConfig config;
    config.storePath = dir.file("pairing");
    config.advertise = false;
    auto server = std::make_shared<MemoryServer>(ring, config);
    server->startOnQueue();
    server->tick();  // takes the layout over

    std::string error;
    auto clientContext = tls::Context::client(&error);
    std::vector<std::unique_ptr<MemoryPhone>> phones;
    for (std::size_t i = 0; i < listeners; ++i) {
        phones.push_back(std::make_unique<MemoryPhone>(*server, clientContext));
        const auto v = mixed[i % 3];
        if (!phones.back()->listen(paired[i], v.capabilities, v.options)) {
            std::fprintf(stderr, "phone %zu did not start listening\n", i);
            return -1.0;
        }
    }

    // 10 s of audio: every tick gets 5 ms (240 frames) of a tone, and the phones decrypt outside
    // the measured time.
    std::vector<std::vector<float>> planar(channels, std::vector<float>(240));
    std::vector<const float*> sources(channels);
    std::size_t t = 0;
    double cpu = 0.0;
    const int ticks = 2000;
    for (int k = 0; k < ticks; ++k) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < 240; ++f)
                planar[c][f] = 0.25f * std::sin(0.01f * static_cast<float>(t + f) * static_cast<float>(c + 1));
            sources[c] = planar[c].data();
        }
        t += 240;
        pushPlanar(ring, sources.data(), channels, 240);
        const double before = threadCpuSeconds();
        server->tick();
        cpu += threadCpuSeconds() - before;
        for (auto& phone : phones) phone->pump(false);
    }
    return cpu / (ticks * 240.0 / 48000.0);
}

void tickBenchmarks() {
    std::printf("Tick CPU per second of audio (percent of one core), real TLS, mixed variants\n");
    std::printf("%-8s %9s %9s %9s\n", "source", "listeners", "cpu %", "x base");
    double base = 0.0;
    struct Source {
        const char* name;
        std::size_t channels;
        ChannelLayout layout;
    };
    for (const Source s : {Source{"stereo", 2, ChannelLayout::Stereo}, Source{"7.1.4", 12, ChannelLayout::Surround714}}) {
        for (const std::size_t n : {1u, 2u, 4u, 8u}) {
            const double share = tickCpuPerAudioSecond(s.channels, s.layout, n);
            if (base == 0.0) base = share;
            std::printf("%-8s %9zu %8.2f%% %9.2f\n", s.name, n, share * 100.0, share / base);
        }
    }
}

// --- latency ------------------------------------------------------------------------------------

void latencyBenchmark(std::size_t channels, ChannelLayout layout, const char* name) {
    test::TempDir dir;
    security::PairingStore store(dir.file("pairing"));
    store.loadOrCreate();
    const auto paired = test::pairPhone(store, "Bench");
    AudioRing ring;
    ring.setFormat(channels, static_cast<std::uint8_t>(layout));
    ServerConfig config;
    config.name = "Bench";
    config.storePath = dir.file("pairing");
    config.advertise = false;
    StreamServer server(ring, config);
    if (!server.start() || !test::waitUntil([&] { return server.stats().port != 0; })) {
        std::printf("server did not start\n");
        return;
    }
    test::TestPhone phone("Bench");
    if (!phone.connect(server.stats().port) || !phone.sendHello(protocol::Role::phone, 0x2)) return;
    const auto challenge = [&]() -> std::optional<protocol::AuthChallenge> {
        if (!phone.expect(MessageType::Hello)) return std::nullopt;
        const auto m = phone.expect(MessageType::AuthChallenge);
        return m ? protocol::decodeAuthChallenge(m->payload) : std::nullopt;
    }();
    if (!challenge || !phone.sendAuthResponse(paired, *challenge) || !phone.expect(MessageType::AuthOk)) return;
    phone.sendMessage([](auto& out) { protocol::encodeStart(out, {0, 0}); });
    if (!phone.expect(MessageType::StreamFormat)) return;

    // Host-like producer: 256-frame blocks at 48 kHz paced by the steady clock; the write time of
    // every block is kept by its first frame.
    constexpr std::size_t block = 256;
    constexpr std::size_t blocks = 48000 * 6 / block;  // 6 s
    std::vector<std::chrono::steady_clock::time_point> writtenAt(blocks);
    std::thread producer([&] {
        std::vector<std::vector<float>> planar(channels, std::vector<float>(block, 0.1f));
        std::vector<const float*> sources(channels);
        for (std::size_t c = 0; c < channels; ++c) sources[c] = planar[c].data();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < blocks; ++b) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(b * block * 1000000 / 48000));
            writtenAt[b] = std::chrono::steady_clock::now();
            pushPlanar(ring, sources.data(), channels, block);
        }
    });

    std::vector<double> latencies;
    const std::size_t packets = blocks * block / 480;
    while (latencies.size() < packets) {
        const auto message = phone.expect(MessageType::Audio, 2s);
        if (!message) break;
        const auto arrived = std::chrono::steady_clock::now();
        const auto header = protocol::decodeAudio(message->payload, static_cast<std::uint8_t>(channels), nullptr, 4);
        if (!header) break;
        const auto first = header->position / block;
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived - writtenAt[first]).count());
    }
    producer.join();
    if (latencies.empty()) {
        std::printf("no packets arrived\n");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    std::printf("%-8s packets %4zu  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (one packet is 10 ms of audio)\n", name,
                latencies.size(), at(0.5), at(0.99), latencies.back());
}

}  // namespace
}  // namespace tidewarden

int main() {
    tidewarden::tickBenchmarks();
    std::printf("\nLatency from a packet's first frame written into the ring to its plaintext at a loopback phone\n");
    tidewarden::latencyBenchmark(2, tidewarden::protocol::ChannelLayout::Stereo, "stereo");
    tidewarden::latencyBenchmark(12, tidewarden::protocol::ChannelLayout::Surround714, "7.1.4");
    return 0;
}
