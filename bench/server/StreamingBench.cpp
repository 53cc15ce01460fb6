// Server streaming costs, with real TLS 1.3 sessions.
//
// 1. CPU, in percent of one core, for 1, 2, 4 and 8 listeners of a stereo and a 7.1.4 source
//    (listeners of mixed variants), with phones that offer ChaCha20-Poly1305, AES-128-GCM or
//    AES-256-GCM (each phone offers the one suite, so that is what the server negotiates):
//    - tick: the server's tick (ring read, packets, encodings, TLS encryption for every listener)
//      driven directly on this thread against an in-memory transport, per second of audio;
//    - thread: the whole server thread of a real server (tick, socket writes and their
//      completions, receives, timers, wake-ups), from the thread's own CPU clock over a few
//      seconds of a host-like producer, with phones on loopback TCP in a process of their own that
//      decrypt everything and answer pings. The difference is what the transport and the system
//      cost around the tick (on loopback that includes the kernel's receive path of every write).
//    Also two rows of the thread alone: a server that shares to nobody (0 listeners), and 16
//    servers in this one process with one stereo phone each (all 16 threads together).
//    floor: what this machine charges a thread just to be woken every 10 ms and write one
//    packet-sized buffer per phone to loopback TCP (no TLS, no audio), measured right after each
//    thread row; "x floor" is the thread over it, so a noisy machine shows in both.
//    Baseline of the same run: the tick of one stereo listener. `server_streaming_bench 8` runs
//    only the rows of 8 listeners (likewise 1, 2 and 4; the latency part is skipped);
//    `server_streaming_bench 8 7.1.4 AES-128-GCM` only that row (for a profiler); `server_streaming_bench 16` only the rows of 16
//    servers; `server_streaming_bench latency` only part 2.
// 2. Latency: a producer thread writes the ring like a host (256-frame blocks paced by the clock);
//    a loopback phone on the real transport notes when each packet's plaintext arrives. Latency
//    is that time minus the time the packet's first frame was written; p50 and p99.
// Every phone's thread (and the floor's readers) runs in the idle scheduling class: phones are
// other machines, so they get only the cores the sharing computer leaves free and never preempt
// the thread being measured to decrypt what it has just sent them.

#include "audio/AudioRing.h"
#include "audio/RingWriter.h"
#include "bench/server/WakeFloor.h"
#include "net/client/TlsClientConnection.h"
#include "net/protocol/ProtocolAudio.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/ProtocolParser.h"
#include "net/server/ServerEngine_linux.h"
#include "net/server/StreamServer.h"
#include "net/server/StreamServerImpl.h"
#include "security/Crypto.h"
#include "security/TlsContext.h"
#include "tests/net/server/MemoryServer.h"
#include "tests/support/ServerTestSupport.h"
#include "tests/net/server/StreamingSupport.h"
#include "tests/net/server/TestPhone.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

namespace tidewarden {
namespace {

using namespace std::chrono_literals;
using protocol::ChannelLayout;
using protocol::MessageType;

// An Audio record of 10 ms of float samples as it leaves, roughly: samples, headers, TLS.
std::size_t packetBytes(std::size_t channels) { return channels * 480 * 4 + 64; }

using bench::cpuSeconds;
using bench::runOnlyWhenIdle;
double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

struct CipherSuite {
    const char* name;
    int id;
};
const CipherSuite suites[] = {{"ChaCha20-Poly1305", security::tlsSuite::chacha20Poly1305Sha256},
                              {"AES-128-GCM", security::tlsSuite::aes128GcmSha256},
                              {"AES-256-GCM", security::tlsSuite::aes256GcmSha384}};

using test::MemoryServer;

// A phone over memory: its own TLS client session talking to one peer of the MemoryServer.
struct MemoryPhone {
    MemoryPhone(MemoryServer& s, std::shared_ptr<security::TlsContext> context)
        : server(s), session(std::move(context)) {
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
                server.peers().onReceived(id, out.data(), out.size());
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
        protocol::encodeAuthResponse(bytes, {paired.deviceId, security::authMac(paired.key, challenge->senderId,
                                                                                challenge->nonce, paired.deviceId)});
        send(bytes);
        if (!find(MessageType::AuthOk)) return false;
        bytes.clear();
        protocol::encodeStart(bytes, {0, options});
        send(bytes);
        return find(MessageType::StreamFormat) != nullptr;
    }

    MemoryServer& server;
    security::TlsSession session;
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

// A pairing store with `listeners` paired phones, a ring in the source's format and a server
// configuration on both.
struct BenchSetup {
    BenchSetup(std::size_t channels, ChannelLayout layout, std::size_t listeners) : store(dir.file("pairing")) {
        store.loadOrCreate();
        for (std::size_t i = 0; i < listeners; ++i)
            paired.push_back(test::pairPhone(store, "Phone " + std::to_string(i)));
        ring.setFormat(channels, static_cast<std::uint8_t>(layout));
        config.name = "Bench";
        config.storePath = dir.file("pairing");
        config.advertise = false;
    }
    test::TempDir dir;
    security::PairingStore store;
    std::vector<test::PairedPhone> paired;
    audio::AudioRing ring;
    server::ServerConfig config;
};

// CPU seconds of tick() per second of audio.
double tickCpuPerAudioSecond(std::size_t channels, ChannelLayout layout, std::size_t listeners, int suite) {
    BenchSetup setup(channels, layout, listeners);
    auto& [dir, store, paired, ring, config] = setup;
    auto server = std::make_shared<MemoryServer>(ring, config);
    server->startOnQueue();
    server->tick();  // takes the layout over

    std::string error;
    auto clientContext = security::TlsContext::client({suite}, &error);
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
        audio::pushPlanar(ring, sources.data(), channels, 240);
        const double before = threadCpuSeconds();
        server->tick();
        cpu += threadCpuSeconds() - before;
        for (auto& phone : phones) phone->pump(false);
    }
    return cpu / (ticks * 240.0 / 48000.0);
}

// --- the whole server thread -------------------------------------------------------------------

// The phones of one measurement, in a process of their own (as phones are other machines): the
// server's process then holds only what a sharing computer runs, and no phone takes the crypto
// library's process-wide lock from under the server. Each phone decrypts everything and answers
// pings. The child talks on stdin/stdout: "ready" once every phone listens (or "failed"), and for
// every line it reads, the fewest audio packets any phone has received so far. It ends at EOF.
int runPhones(std::uint16_t port, int suite, const std::string& storePath) {
    runOnlyWhenIdle();  // every phone's thread, started below, inherits it
    security::PairingStore store(storePath);
    struct Phone {
        std::unique_ptr<client::TlsClientConnection> connection;
        std::atomic<std::uint64_t> packets{0};
        std::thread reader;
    };
    std::atomic<bool> running{true};
    std::vector<std::unique_ptr<Phone>> phones;
    bool ok = store.loadOrCreate();
    const auto devices = store.devices();
    for (std::size_t i = 0; i < devices.size() && ok; ++i) {
        const auto& paired = devices[i];
        auto phone = std::make_unique<Phone>();
        client::TlsClientConnection::Options options;
        options.cipherSuites = {suite};
        phone->connection = std::make_unique<client::TlsClientConnection>(options);
        auto& c = *phone->connection;
        const auto v = mixed[i % 3];
        std::vector<std::uint8_t> bytes;
        protocol::encodeHello(bytes, {protocol::Role::phone, v.capabilities, paired.name});
        ok = c.open("127.0.0.1", port, 5s) && c.send(bytes);
        std::optional<protocol::AuthChallenge> challenge;
        while (ok && !challenge) {
            const auto m = c.next(5s);
            if (!m) ok = false;
            else if (m->type == MessageType::AuthChallenge) challenge = protocol::decodeAuthChallenge(m->payload);
        }
        if (!ok || !challenge) break;
        bytes.clear();
        protocol::encodeAuthResponse(
            bytes, {paired.id, security::authMac(paired.key, challenge->senderId, challenge->nonce, paired.id)});
        protocol::encodeStart(bytes, {0, v.options});
        ok = c.send(bytes);
        for (bool format = false; ok && !format;) {
            const auto m = c.next(5s);
            ok = m.has_value();
            format = ok && m->type == MessageType::StreamFormat;
        }
        phone->reader = std::thread([&running, p = phone.get()] {
            while (running.load()) {
                const auto m = p->connection->next(100ms);
                if (!m) {
                    if (p->connection->end() != client::TlsClientConnection::End::none) return;
                    continue;
                }
                if (m->type == MessageType::Audio) p->packets.fetch_add(1);
                if (m->type == MessageType::Ping) {
                    if (const auto value = protocol::decodePingPong(m->payload)) {
                        std::vector<std::uint8_t> pong;
                        protocol::encodePong(pong, *value);
                        p->connection->send(pong);
                    }
                }
            }
        });
        phones.push_back(std::move(phone));
    }
    std::printf("%s\n", ok ? "ready" : "failed");
    std::fflush(stdout);
    for (int c; (c = std::getchar()) != EOF;) {
        if (c != '\n') continue;
        std::uint64_t fewest = ~std::uint64_t{0};
        for (const auto& p : phones) fewest = std::min<std::uint64_t>(fewest, p->packets.load());
        std::printf("%llu\n", static_cast<unsigned long long>(phones.empty() ? 0 : fewest));
        std::fflush(stdout);
    }
    running.store(false);
    for (auto& p : phones)
        if (p->reader.joinable()) p->reader.join();
    return ok ? 0 : 1;
}

// The phones' process, started from this program and spoken to through two pipes.
class PhonesProcess {
public:
    PhonesProcess(std::uint16_t port, int suite, const std::string& storePath) {
        // Close-on-exec, so that no other phones' process holds these pipes open (the child gets
        // its ends through dup2, which clears the flag).
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string self = "/proc/self/exe", mode = "--phones", portText = std::to_string(port),
                    suiteText = std::to_string(suite), path = storePath;
        char* argv[] = {self.data(), mode.data(), portText.data(), suiteText.data(), path.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = fdopen(toChild[1], "w");
        out_ = fdopen(fromChild[0], "r");
    }
    ~PhonesProcess() {
        if (in_) std::fclose(in_);  // EOF: the phones end
        if (out_) std::fclose(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    PhonesProcess(const PhonesProcess&) = delete;
    PhonesProcess& operator=(const PhonesProcess&) = delete;

    bool ready() { return readLine() == "ready"; }
    // The fewest packets any phone has received so far.
    double packets() {
        if (!in_) return 0.0;
        std::fputs("\n", in_);
        std::fflush(in_);
        return std::atof(readLine().c_str());
    }

private:
    std::string readLine() {
        char line[64];
        if (!out_ || !std::fgets(line, sizeof line, out_)) return {};
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
};

// Share of one core that the threads of `servers` real servers used in all while `listeners`
// loopback phones each (in processes of their own) listened to a host-like producer (256-frame
// blocks paced by the clock, one thread writing every server's ring); negative when the setup
// failed. `packetsPerSecond` is what the slowest phone received.
double serverThreadsShare(std::size_t servers, std::size_t channels, ChannelLayout layout, std::size_t listeners,
                          int suite, double& packetsPerSecond, double* wakesPerSecond = nullptr) {
    std::vector<std::unique_ptr<BenchSetup>> setups;
    std::vector<std::shared_ptr<server::StreamServerImpl>> impls;
    // The threads the servers ran on, each once (every server of a process shares the engine's).
    std::map<pid_t, clockid_t> threads;
    bool started = true;
    for (std::size_t i = 0; i < servers; ++i) {
        setups.push_back(std::make_unique<BenchSetup>(channels, layout, listeners));
        setups.back()->config.name = "Bench " + std::to_string(i);
        impls.push_back(server::makeStreamServerImpl(setups.back()->ring, setups.back()->config));
        auto& server = *impls.back();
        bool ok = false;
        server.net().runSync([&] {
            ok = server.startOnQueue();
            clockid_t clock{};
            ok = pthread_getcpuclockid(pthread_self(), &clock) == 0 && ok;
            threads.emplace(static_cast<pid_t>(::gettid()), clock);
        });
        started = started && ok && test::waitUntil([&] { return server.stats().port != 0; });
    }
    const auto stop = [&] {
        for (auto& server : impls) server->net().runSync([&] { server->teardown(); });
    };
    if (!started) {
        stop();
        return -1.0;
    }

    std::atomic<bool> running{true};
    std::thread producer([&] {
        constexpr std::size_t block = 256;
        std::vector<std::vector<float>> planar(channels, std::vector<float>(block));
        std::vector<const float*> sources(channels);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t b = 0; running.load(); ++b) {
            for (std::size_t c = 0; c < channels; ++c) {
                for (std::size_t f = 0; f < block; ++f)
                    planar[c][f] =
                        0.25f * std::sin(0.01f * static_cast<float>(b * block + f) * static_cast<float>(c + 1));
                sources[c] = planar[c].data();
            }
            std::this_thread::sleep_until(start + std::chrono::microseconds(b * block * 1000000 / 48000));
            for (auto& setup : setups) audio::pushPlanar(setup->ring, sources.data(), channels, block);
        }
    });

    double share = -1.0;
    {
        std::vector<std::unique_ptr<PhonesProcess>> phones;
        bool ready = true;
        for (std::size_t i = 0; i < servers; ++i) {
            phones.push_back(
                std::make_unique<PhonesProcess>(impls[i]->stats().port, suite, setups[i]->config.storePath));
            ready = phones.back()->ready() && ready;
        }
        const auto cpu = [&] {
            double sum = 0.0;
            for (const auto& thread : threads) sum += cpuSeconds(thread.second);
            return sum;
        };
        const auto fewest = [&] {
            double least = 1e300;
            for (auto& p : phones) least = std::min(least, p->packets());
            return least;
        };
        if (ready) {
            std::this_thread::sleep_for(500ms);                   // every phone is streaming
            const auto engine = server::ServerEngine::acquire();  // the servers' own, while they run
            const auto wakes0 = engine->wakes();
            const double packets0 = fewest();
            const double cpu0 = cpu();
            const auto wall0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(3s);
            const double cpu1 = cpu();
            const auto wall1 = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(wall1 - wall0).count();
            share = (cpu1 - cpu0) / seconds;
            packetsPerSecond = (fewest() - packets0) / seconds;
            if (wakesPerSecond) *wakesPerSecond = static_cast<double>(engine->wakes() - wakes0) / seconds;
        }
    }
    running.store(false);
    producer.join();
    stop();
    return share;
}

double serverThreadShare(std::size_t channels, ChannelLayout layout, std::size_t listeners, int suite,
                         double& packetsPerSecond) {
    return serverThreadsShare(1, channels, layout, listeners, suite, packetsPerSecond);
}

// Sixteen instances on sixteen buses, one stereo phone each: every server thread in all, against
// what it could cost at best, measured in the same run: the floor of one thread woken once a
// packet plus sixteen times one server's tick work.
void sixteenServers(const char* onlySuite) {
    for (const auto& suite : {suites[0], suites[1]}) {
        if (onlySuite && std::strcmp(onlySuite, suite.name) != 0) continue;
        double packets = 0.0;
        double wakes = 0.0;
        const double all = serverThreadsShare(16, 2, ChannelLayout::Stereo, 1, suite.id, packets, &wakes);
        const double floor = bench::wakeAndWriteFloorShare(1, 1, packetBytes(2));
        const double tick = tickCpuPerAudioSecond(2, ChannelLayout::Stereo, 1, suite.id);
        const double target = 2.0 * floor + 16.0 * tick;
        // What one thread pays at least to serve sixteen phones: woken once a packet, one write to
        // each of sixteen connections, each read by a process of its own.
        const double fanOut = bench::wakeAndWriteFloorShare(1, 1, packetBytes(2), 16);
        std::printf(
            "%-8s %9s %-18s %8.2f%% %8.2f%% %9s %12.1f %8.2f%% %7.2f  (16 servers, all their threads; "
            "target 2 floors + 16 ticks = %.2f%%: %s; %.0f wakes/s; one thread writing to 16 phones %.2f%%, "
            "with 16 ticks %.2f%%)\n",
            "stereo", "16 x 1", suite.name, tick * 100.0, all * 100.0, "-", packets, floor * 100.0, all / floor,
            target * 100.0, all <= target ? "met" : "not met", wakes, fanOut * 100.0, (fanOut + 16.0 * tick) * 100.0);
        std::fflush(stdout);
    }
}

void cpuBenchmarks(std::size_t onlyCount, const char* onlySource, const char* onlySuite) {
    std::printf(
        "CPU in percent of one core, real TLS, mixed variants; tick: per second of audio, driven in\n"
        "memory; thread: the whole server thread of a real server with loopback phones\n");
    std::printf("%-8s %9s %-18s %9s %9s %9s %12s %9s %7s\n", "source", "listeners", "cipher", "tick %", "thread %",
                "x base", "pkts/s/phone", "floor %", "x floor");
    double base = 0.0;
    struct Source {
        const char* name;
        std::size_t channels;
        ChannelLayout layout;
    };
    if (onlyCount == 0 && !onlySource) {
        // Sharing with nobody listening: only the thread (there is no tick of any use to measure).
        double packets = 0.0;
        const double idle = serverThreadShare(2, ChannelLayout::Stereo, 0, suites[0].id, packets);
        std::printf("%-8s %9d %-18s %9s %8.3f%% %9s %12s %9s %7s\n", "stereo", 0, "-", "-", idle * 100.0, "-", "-", "-",
                    "-");
        std::fflush(stdout);
    }
    for (const Source s :
         {Source{"stereo", 2, ChannelLayout::Stereo}, Source{"7.1.4", 12, ChannelLayout::Surround714}}) {
        if (onlySource && std::strcmp(onlySource, s.name) != 0) continue;
        for (const std::size_t n : {1u, 2u, 4u, 8u}) {
            if (onlyCount != 0 && n != onlyCount && base != 0.0) continue;
            for (const auto& suite : suites) {
                if (onlySuite && std::strcmp(onlySuite, suite.name) != 0) continue;
                const double tick = tickCpuPerAudioSecond(s.channels, s.layout, n, suite.id);
                if (base == 0.0) base = tick;
                if (onlyCount != 0 && n != onlyCount) break;  // the baseline only
                double packets = 0.0;
                const double thread = serverThreadShare(s.channels, s.layout, n, suite.id, packets);
                const double floor = bench::wakeAndWriteFloorShare(1, n, packetBytes(s.channels));
                std::printf("%-8s %9zu %-18s %8.2f%% %8.2f%% %9.2f %12.1f %8.2f%% %7.2f\n", s.name, n, suite.name,
                            tick * 100.0, thread * 100.0, thread / base, packets, floor * 100.0, thread / floor);
                std::fflush(stdout);
            }
        }
    }
    if (onlyCount == 0 && !onlySource) sixteenServers(onlySuite);
}

// --- latency ------------------------------------------------------------------------------------

// One row of latencies, in milliseconds: how many, p50, p99 and the largest.
void printLatencies(const char* name, int width, std::vector<double> latencies, const char* note = "") {
    if (latencies.empty()) {
        std::printf("%-*s no packets arrived\n", width, name);
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("%-*s packets %4zu  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms%s\n", width, name, latencies.size(),
                at(0.5), at(0.99), latencies.back(), note);
}

void latencyBenchmark(std::size_t channels, ChannelLayout layout, const char* name) {
    test::TempDir dir;
    security::PairingStore store(dir.file("pairing"));
    store.loadOrCreate();
    const auto paired = test::pairPhone(store, "Bench");
    audio::AudioRing ring;
    ring.setFormat(channels, static_cast<std::uint8_t>(layout));
    server::ServerConfig config;
    config.name = "Bench";
    config.storePath = dir.file("pairing");
    config.advertise = false;
    server::StreamServer server(ring, config);
    if (!server.start() || !test::waitUntil([&] { return server.stats().port != 0; })) {
        std::printf("server did not start\n");
        return;
    }
    test::TestPhone phone("Bench");
    if (!phone.connect(server.stats().port) || !test::startListening(phone, paired, 0x2, 0)) return;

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
            audio::pushPlanar(ring, sources.data(), channels, block);
        }
    });

    std::vector<double> latencies;
    std::thread reader([&] {
        runOnlyWhenIdle();
        const std::size_t packets = blocks * block / 480;
        while (latencies.size() < packets) {
            const auto message = phone.expect(MessageType::Audio, 2s);
            if (!message) break;
            const auto arrived = std::chrono::steady_clock::now();
            const auto header =
                protocol::decodeAudio(message->payload, static_cast<std::uint8_t>(channels), nullptr, 4);
            if (!header) break;
            const auto first = header->position / block;
            latencies.push_back(std::chrono::duration<double, std::milli>(arrived - writtenAt[first]).count());
        }
    });
    reader.join();
    producer.join();
    printLatencies(name, 8, std::move(latencies), "  (one packet is 10 ms of audio)");
}

// Sixteen instances fed by one host-like producer, one loopback phone each, every phone read by
// a thread of its own: latency from a packet's first frame written to its plaintext at the phone,
// for the first and the last server started (and the worst of all). Each sample carries its frame's
// number, which is how a packet's first frame is found whatever frame its stream began at.
void sixteenLatency() {
    constexpr std::size_t kServers = 16, block = 256, blocks = 48000 * 6 / block;  // 6 s
    struct One {
        test::TempDir dir;
        audio::AudioRing ring;
        std::unique_ptr<server::StreamServer> server;
        test::PairedPhone paired;
        std::unique_ptr<test::TestPhone> phone;
        std::vector<double> latencies;
    };
    std::vector<std::unique_ptr<One>> all;
    for (std::size_t i = 0; i < kServers; ++i) {
        auto one = std::make_unique<One>();
        security::PairingStore store(one->dir.file("pairing"));
        store.loadOrCreate();
        const auto paired = test::pairPhone(store, "Bench");
        server::ServerConfig config;
        config.name = "Bench " + std::to_string(i);
        config.storePath = one->dir.file("pairing");
        config.advertise = false;
        one->server = std::make_unique<server::StreamServer>(one->ring, config);
        if (!one->server->start() || !test::waitUntil([&] { return one->server->stats().port != 0; })) {
            std::printf("server did not start\n");
            return;
        }
        one->paired = paired;
        one->phone = std::make_unique<test::TestPhone>("Bench");
        if (!one->phone->connect(one->server->stats().port)) return;
        all.push_back(std::move(one));
    }
    std::vector<std::chrono::steady_clock::time_point> writtenAt(blocks);
    std::atomic<std::size_t> writtenBlocks{0};
    std::thread producer([&] {
        std::vector<float> frames(block);
        const float* sources[2] = {frames.data(), frames.data()};
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t f = 0; f < block; ++f) frames[f] = static_cast<float>(b * block + f);  // exact below 2^24
            std::this_thread::sleep_until(start + std::chrono::microseconds(b * block * 1000000 / 48000));
            writtenAt[b] = std::chrono::steady_clock::now();
            writtenBlocks.store(b + 1, std::memory_order_release);
            for (auto& one : all) audio::pushPlanar(one->ring, sources, 2, block);
        }
    });
    // The phones start one after another while the producer runs, as a session's phones would.
    std::vector<std::thread> readers;
    for (auto& one : all) {
        if (!test::startListening(*one->phone, one->paired, 0x2, 0)) break;
        readers.emplace_back([&one = *one, &writtenAt, &writtenBlocks] {
            runOnlyWhenIdle();
            for (;;) {
                const auto message = one.phone->expect(MessageType::Audio, 1s);
                if (!message) break;
                const auto arrived = std::chrono::steady_clock::now();
                const auto samples = test::floatSamples(*message, 2);
                if (samples.empty()) break;
                const auto first = static_cast<std::size_t>(samples[0]) / block;
                if (first < writtenBlocks.load(std::memory_order_acquire))
                    one.latencies.push_back(
                        std::chrono::duration<double, std::milli>(arrived - writtenAt[first]).count());
            }
        });
        std::this_thread::sleep_for(7ms);
    }
    producer.join();
    for (auto& r : readers) r.join();
    printLatencies("stereo, 1st of 16", 22, all.front()->latencies);
    printLatencies("stereo, 16th of 16", 22, all.back()->latencies);
    std::vector<double> every;
    for (const auto& one : all) every.insert(every.end(), one->latencies.begin(), one->latencies.end());
    printLatencies("stereo, all 16", 22, std::move(every));
    for (auto& one : all) one->server->stop();
}

}  // namespace
}  // namespace tidewarden

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--phones") == 0)
        return tidewarden::runPhones(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
    // `1`, `2`, `4` or `8`: only the rows of that many listeners.
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    const std::size_t onlyCount =
        count == 1 || count == 2 || count == 4 || count == 8 ? static_cast<std::size_t>(count) : 0;
    const bool onlyLatency = argc > 1 && std::strcmp(argv[1], "latency") == 0;
    if (argc > 1 && std::strcmp(argv[1], "16") == 0) {
        tidewarden::sixteenServers(nullptr);
        std::printf(
            "\nLatency of 16 servers, from a packet's first frame written into the ring to its plaintext at a "
            "loopback phone\n");
        tidewarden::sixteenLatency();
        return 0;
    }
    if (!onlyLatency) tidewarden::cpuBenchmarks(onlyCount, argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
    if (onlyCount != 0) return 0;
    std::printf("\nLatency from a packet's first frame written into the ring to its plaintext at a loopback phone\n");
    tidewarden::latencyBenchmark(2, tidewarden::protocol::ChannelLayout::Stereo, "stereo");
    tidewarden::latencyBenchmark(12, tidewarden::protocol::ChannelLayout::Surround714, "7.1.4");
    return 0;
}
