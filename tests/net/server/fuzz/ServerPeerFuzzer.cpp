// The server's peer handlers at speed: phones whose TLS session is already established (a
// plaintext channel under the real receive and send paths), driven by a program of operations.
// Most operations are messages a phone would send, built valid by construction (a Hello, an
// AuthResponse with the right MAC for the paired test phone, a PairRequest with the current token
// or code, Start, Stop, Ping, Pong), so inputs reach the authenticated and listening states at
// once; the others send raw bytes or frames with arbitrary payloads, open more connections, move
// the injected clock and tick, push audio, complete writes, answer or forget on the computer's
// side, and fail a channel. What the server sends back must always parse as frames.
//
// One server lives for the whole run (building one per input would cost more than the input); it
// is brought back to the same state after every input: no peers, pairing closed, the paired test
// phone alone in the store, the source back to stereo at 48 kHz.
//
// Program format: a sequence of operations, each an opcode byte followed by the bytes it reads;
// a missing byte reads as 0.
#include "audio/AudioRing.h"
#include "audio/RingWriter.h"
#include "net/protocol/ProtocolFraming.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/ProtocolParser.h"
#include "net/server/Peer.h"
#include "security/Crypto.h"
#include "security/Encoding.h"
#include "security/PairingStore.h"
#include "tests/net/server/MemoryServer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tidewarden;
using Clock = std::chrono::steady_clock;
using protocol::MessageType;

// A TLS session past its handshake, minus the cryptography: bytes pass through unchanged.
class EstablishedChannel final : public server::PeerChannel {
public:
    bool receive(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& plain) override {
        if (failed) return false;
        plain.insert(plain.end(), data, data + count);
        return true;
    }
    bool send(const std::uint8_t* data, std::size_t count) override {
        if (failed) return false;
        outgoing.insert(outgoing.end(), data, data + count);
        return true;
    }
    void takeOutgoing(std::vector<std::uint8_t>& out) override {
        out.insert(out.end(), outgoing.begin(), outgoing.end());
        outgoing.clear();
    }
    bool handshakeComplete() const override { return true; }
    const std::string& error() const override { return errorText; }

    void fail() {
        failed = true;
        errorText = "TLS read failed (-0x7100)";
    }

private:
    std::vector<std::uint8_t> outgoing;
    bool failed = false;
    std::string errorText;
};

// Reads the program; past its end every byte is 0.
struct Program {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool done() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    std::string text(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte()));
        return s;
    }
};

struct World {
    World() {
        // tmpfs: pairing writes flush to disk, which would cost more than the rest of an input.
        char pattern[] = "/dev/shm/tw-peer-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        dir = made;
        store = std::make_unique<security::PairingStore>(dir + "/pairing");
        std::string error;
        if (!store->loadOrCreate(&error)) std::abort();
        // One more paired phone than may listen at once, so the listener limit can be reached.
        for (auto& phone : paired) {
            security::randomBytes(phone.id.data(), phone.id.size());
            security::randomBytes(phone.key.data(), phone.key.size());
            phone.name = "Fuzz";
            if (!store->add(phone, &error)) std::abort();
        }

        server::ServerConfig config;
        config.name = "Fuzz";
        config.storePath = dir + "/pairing";
        config.advertise = false;
        config.clock = [this] { return now; };
        server = std::make_shared<test::MemoryServer>(ring, std::move(config));
        if (!server->startOnQueue()) std::abort();
    }
    ~World() {
        server.reset();
        std::filesystem::remove_all(dir);
    }

    std::string dir;
    // The server's pairing file as a store of the fuzzer's own (stores share a file safely).
    std::unique_ptr<security::PairingStore> store;
    std::array<security::PairedDevice, 9> paired{};
    audio::AudioRing ring;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::shared_ptr<test::MemoryServer> server;
};

World& world() {
    static World w;
    return w;
}

// One input's phones and what they learnt from the server.
struct Run {
    using Peer = server::Peer;

    explicit Run(World& world) : w(world), server(*world.server) {}

    World& w;
    test::MemoryServer& server;
    std::vector<std::uint64_t> ids;                         // connections in the order they were opened
    std::map<std::uint64_t, EstablishedChannel*> channels;  // owned by the server's peers
    std::map<std::uint64_t, protocol::StreamParser> parsers;
    std::map<security::DeviceId, security::PairingKey> keys;  // from PairAccept
    std::size_t current = 0;
    bool storeTouched = false;  // something may have paired or forgotten a phone
    int pairingSwitches = 0;
    int forgets = 0;

    std::uint64_t id() const { return ids.empty() ? 0 : ids[current % ids.size()]; }

    // The token of the pairing link on screen; while pairing is closed (no link) a token of the
    // right size that the server never made.
    std::string publishedToken() const {
        const auto uri = server.stats().invite.uri;
        const auto at = uri.find("&t=");
        if (at == std::string::npos) return std::string(16, '\0');
        const auto begin = at + 3;
        const auto bytes = security::base64UrlDecode(uri.substr(begin, uri.find('&', begin) - begin));
        return bytes && bytes->size() == 16 ? std::string(bytes->begin(), bytes->end()) : std::string(16, '\0');
    }

    void connect() {
        auto channel = std::make_unique<EstablishedChannel>();
        auto* raw = channel.get();
        const auto peerId = server.peers().acceptPeer(std::move(channel));
        if (peerId == 0) return;
        server.open.insert(peerId);
        channels[peerId] = raw;
        ids.push_back(peerId);
        current = ids.size() - 1;
    }

    // Bytes from the current phone, as the transport delivers them.
    void deliver(const std::vector<std::uint8_t>& bytes) {
        const auto peerId = id();
        if (!server.open.count(peerId)) return;
        server.peers().onReceived(peerId, bytes.data(), bytes.size());
        readReplies();
    }

    // Whatever the server wrote must be well-formed frames; PairAccept keys are kept so a later
    // connection can authenticate as the newly paired phone.
    void readReplies() {
        for (auto& [peerId, out] : server.outbox) {
            if (out.empty()) continue;
            auto& parser = parsers[peerId];
            if (!parser.feed(out)) std::abort();
            out.clear();
            while (const auto m = parser.next()) {
                if (m->type != MessageType::PairAccept) continue;
                const auto accept = protocol::decodePairAccept(m->payload);
                if (!accept) std::abort();
                if (const Peer* peer = server.peers().find(peerId)) keys[peer->deviceId] = accept->key;
            }
        }
    }
    // Below 9: a phone paired before the input; 9 to 15: a phone the computer has never seen;
    // from 16: one that paired during this input (if any did).
    security::DeviceId device(std::uint8_t choice) {
        if (choice < w.paired.size()) return w.paired[choice].id;
        if (choice < 16 || keys.empty()) {
            security::DeviceId unknown{};
            unknown.fill(choice);
            return unknown;
        }
        auto it = keys.begin();
        std::advance(it, static_cast<long>(choice % keys.size()));
        return it->first;
    }
    security::PairingKey keyOf(const security::DeviceId& deviceId) const {
        for (const auto& phone : w.paired)
            if (phone.id == deviceId) return phone.key;
        const auto it = keys.find(deviceId);
        return it == keys.end() ? security::PairingKey{} : it->second;
    }

    template <typename Encode>
    void message(Encode&& encode) {
        std::vector<std::uint8_t> bytes;
        encode(bytes);
        deliver(bytes);
    }

    void step(Program& p) {
        const std::uint8_t op = p.byte();
        // Pairing, answering, forgetting and a broken store file change the store.
        if (op % 22 == 3 || op % 22 == 4 || op % 22 == 10 || op % 22 == 12 || op % 22 == 21) storeTouched = true;
        switch (op % 22) {
            case 0: {  // raw bytes: partial frames, garbage, several frames at once
                const std::size_t n = p.byte();
                std::vector<std::uint8_t> bytes;
                for (std::size_t i = 0; i < n && !p.done(); ++i) bytes.push_back(p.byte());
                deliver(bytes);
                break;
            }
            case 1: {  // a well-framed message of any type with an arbitrary payload
                const auto type = static_cast<MessageType>(p.byte());
                const std::size_t n = p.byte();
                std::vector<std::uint8_t> bytes;
                protocol::putHeader(bytes, type, p.byte(), static_cast<std::uint32_t>(n));
                for (std::size_t i = 0; i < n; ++i) bytes.push_back(p.byte());
                deliver(bytes);
                break;
            }
            case 2: {  // Hello
                const std::uint8_t role = p.byte() % 4;
                const std::uint32_t capabilities = p.byte();
                const auto name = p.text(p.byte() % 72);
                message([&](auto& out) { protocol::encodeHello(out, {role, capabilities, name}); });
                break;
            }
            case 3: {  // PairRequest by QR token: the current one, or a wrong or short one
                const std::uint8_t how = p.byte();
                const auto deviceId = device(p.byte());
                const auto name = p.text(p.byte() % 8);
                std::string secret = publishedToken();
                if (how % 3 == 1) secret[how % secret.size()] ^= 1;
                if (how % 3 == 2) secret.resize(how % secret.size());
                message([&](auto& out) {
                    protocol::encodePairRequest(out, {protocol::PairMethod::QrToken, deviceId, secret, name});
                });
                break;
            }
            case 4: {  // PairRequest by six-digit code: the current one or a wrong one
                const std::uint8_t how = p.byte();
                const auto deviceId = device(p.byte());
                const auto name = p.text(p.byte() % 8);
                const std::string secret = how & 1 ? server.stats().invite.code : "12345" + std::to_string(how % 10);
                message([&](auto& out) {
                    protocol::encodePairRequest(out, {protocol::PairMethod::Code, deviceId, secret, name});
                });
                break;
            }
            case 5: {  // AuthResponse for the challenge this connection got, right or with one bit off
                const std::uint8_t how = p.byte();
                const auto deviceId = device(p.byte());
                const Peer* peer = server.peers().find(id());
                auto mac = security::authMac(keyOf(deviceId), server.senderId(), peer ? peer->nonce : security::Nonce{},
                                             deviceId);
                if (how & 1) mac[how % mac.size()] ^= 0x80;
                message([&](auto& out) { protocol::encodeAuthResponse(out, {deviceId, mac}); });
                break;
            }
            case 6: {  // Start with options
                const std::uint32_t options = p.byte();
                message([&](auto& out) { protocol::encodeStart(out, {0, options}); });
                break;
            }
            case 7: message([](auto& out) { protocol::encodeStop(out, {1}); }); break;
            case 8: {  // Ping, or a Pong echoing the server's clock or any value
                const std::uint8_t how = p.byte();
                const std::uint64_t value = how & 2 ? server::nanos(w.now) - p.byte() * 1000000ull : p.u64();
                if (how & 1) message([&](auto& out) { protocol::encodePing(out, value); });
                else message([&](auto& out) { protocol::encodePong(out, value); });
                break;
            }
            case 9: {  // time passes (from a fraction of a tick to past the pairing window), then a tick
                static constexpr int stepsMs[] = {1, 5, 10, 250, 600, 1100, 3500, 11000, 121000, 301000};
                const std::uint8_t how = p.byte();
                w.now += std::chrono::milliseconds(stepsMs[how % std::size(stepsMs)]);
                if (how & 0x80) break;  // what arrives next comes before the tick
                server.tick();
                readReplies();
                break;
            }
            case 10: {  // the user answers a waiting phone (or one that is no longer waiting)
                const std::uint8_t how = p.byte();
                server.answerPairingOnQueue(server.pairing().nextApprovalId() - 1 - how % 3, how & 4);
                readReplies();
                break;
            }
            case 11:
                // Each of these reads the network interfaces and rebuilds the link: a few per input.
                if (++pairingSwitches > 4) break;
                if (p.byte() & 1) server.openPairingOnQueue();
                else server.closePairingOnQueue();
                break;
            case 12:
                if (++forgets > 2) break;  // each one reads (and may rewrite) the store file
                server.forgetOnQueue(device(p.byte()));
                readReplies();
                break;
            case 13: connect(); break;
            case 14: current = p.byte(); break;
            case 15:  // the network delivered what was written to the current phone
                server.completeWrites(id());
                break;
            case 16: {  // the host writes audio, possibly in another layout
                static constexpr std::uint8_t layouts[][2] = {{2, 2}, {1, 1}, {6, 3}, {12, 7}, {5, 0}, {2, 7}};
                const std::uint8_t how = p.byte();
                const auto& layout = layouts[(how >> 3) % std::size(layouts)];
                // Layout and rate changes rebuild the resampler: a few of them go a long way.
                if (how % 8 == 7) w.ring.setFormat(layout[0], layout[1]);
                const std::size_t frames = 1 + p.byte() * 8u;
                const std::size_t count = w.ring.channels.load();
                std::vector<float> samples(frames, how & 0x40 ? 0.0f : 0.5f);
                std::vector<const float*> sources(count, samples.data());
                audio::pushPlanar(w.ring, sources.data(), count, frames);
                break;
            }
            case 17: {  // the host changes rate or goes offline
                static constexpr double rates[] = {48000.0, 44100.0, 96000.0, 0.0, -1.0};
                const std::uint8_t how = p.byte();
                if (how % 8 == 7) w.ring.setSampleRate(rates[(how >> 3) % std::size(rates)]);
                server.setHostOffline(how & 0x80);
                break;
            }
            case 18: {  // the connection ends from the other side, as the transport reports it
                const auto peerId = id();
                server.peers().closePeer(peerId, "receiver disconnected");
                server.net().close(peerId);
                break;
            }
            case 19:  // the session fails (a bad record): the next receive reports it
                if (const auto it = channels.find(id()); it != channels.end() && server.peers().find(id()))
                    it->second->fail();
                break;
            case 20:  // sharing stops and starts again
                server.teardown();
                server.net().start();
                readReplies();
                break;
            case 21:  // the pairing store can no longer be written (its temporary file is in the way)
                std::filesystem::create_directory(w.dir + "/pairing.tmp");
                break;
        }
    }

    // Back to the phones paired before the input, no more and no fewer, and a writable store.
    void restoreStore() {
        std::error_code ignored;
        std::filesystem::remove(w.dir + "/pairing.tmp", ignored);
        const auto devices = w.store->devices();
        const auto pairedBefore = [&](const security::DeviceId& deviceId) {
            return std::any_of(w.paired.begin(), w.paired.end(), [&](const auto& d) { return d.id == deviceId; });
        };
        for (const auto& d : devices)
            if (!pairedBefore(d.id)) w.store->remove(d.id);
        for (const auto& phone : w.paired)
            if (std::none_of(devices.begin(), devices.end(),
                             [&](const auto& d) { return d.id == phone.id && d.key == phone.key; }))
                w.store->add(phone);  // also puts back the key of a phone that paired again
    }

    // Back to the state every input starts from.
    void reset() {
        for (const auto peerId : server.peers().ids()) server.peers().closePeer(peerId, "input ended");
        server.closePairingOnQueue();  // the next opening starts the count of wrong codes anew
        server.open.clear();
        server.outbox.clear();
        server.pendingWrites.clear();
        server.setHostOffline(false);
        w.ring.setFormat(2, static_cast<std::uint8_t>(protocol::ChannelLayout::Stereo), 48000.0);
        w.ring.drain();
        if (storeTouched) restoreStore();
        w.now += std::chrono::hours(1);
        server.tick();  // takes the source format and rate over before the next input
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Run run(w);
    run.connect();
    Program program{data, size};
    for (int steps = 0; !program.done() && steps < 128; ++steps) run.step(program);
    // Timeouts and pings run over whatever state the input left behind.
    w.now += std::chrono::seconds(11);
    w.server->tick();
    run.readReplies();
    run.reset();
    return 0;
}
