// Arbitrary bytes from a phone after TLS, into a server whose queue runs on this thread: the
// first byte chooses whether the phone authenticates first (so the bytes reach the handlers of a
// ready phone) and whether pairing is open; the rest is split into writes at the positions the
// following bytes give. The server must survive every input: no crash, no sanitizer report, and
// ticks keep running over whatever state the input left.
#include "audio/AudioRing.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/ProtocolParser.h"
#include "security/Crypto.h"
#include "security/PairingStore.h"
#include "security/TlsContext.h"
#include "security/TlsSession.h"
#include "tests/net/server/MemoryServer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace tidewarden;
using Clock = std::chrono::steady_clock;

struct World {
    World() {
        char pattern[] = "/tmp/tw-server-fuzz-XXXXXX";
        dir = mkdtemp(pattern);
        security::PairingStore store(dir + "/pairing");
        std::string error;
        if (!store.loadOrCreate(&error)) std::abort();
        security::randomBytes(deviceId.data(), deviceId.size());
        security::randomBytes(key.data(), key.size());
        if (!store.add({deviceId, "Fuzz", key, 0}, &error)) std::abort();
        client = security::TlsContext::client(&error);
        if (!client) std::abort();
    }
    ~World() { std::filesystem::remove_all(dir); }

    std::string dir;
    security::DeviceId deviceId{};
    security::PairingKey key{};
    std::shared_ptr<security::TlsContext> client;
};

World& world() {
    static World w;
    return w;
}

struct Phone {
    test::MemoryServer& server;
    std::uint64_t id;
    security::TlsSession session;
    protocol::StreamParser parser;
    std::optional<protocol::AuthChallenge> challenge;
    bool authenticated = false;

    void pump() {
        for (int rounds = 0; rounds < 64; ++rounds) {
            bool moved = false;
            std::vector<std::uint8_t> out;
            session.takeOutgoing(out);
            if (!out.empty() && server.open.count(id)) {
                server.peers().onReceived(id, out.data(), out.size());
                moved = true;
            }
            auto& box = server.outbox[id];
            if (!box.empty()) {
                std::vector<std::uint8_t> in, plain;
                in.swap(box);
                server.completeWrites(id);
                session.receive(in.data(), in.size(), plain);
                parser.feed(plain);
                while (auto m = parser.next()) {
                    if (m->type == protocol::MessageType::AuthChallenge)
                        challenge = protocol::decodeAuthChallenge(m->payload);
                    if (m->type == protocol::MessageType::AuthOk) authenticated = true;
                }
                moved = true;
            }
            if (!moved) return;
        }
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        session.send(bytes.data(), bytes.size());
        pump();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    World& w = world();
    const std::uint8_t mode = data[0];
    ++data;
    --size;

    audio::AudioRing ring;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    server::ServerConfig config;
    config.name = "Fuzz";
    config.storePath = w.dir + "/pairing";
    config.clock = [&now] { return now; };
    auto server = std::make_shared<test::MemoryServer>(ring, std::move(config));
    if (!server->startOnQueue()) std::abort();
    if (mode & 2) server->openPairingOnQueue();

    Phone phone{*server, server->connect(), security::TlsSession(w.client), {}, {}, false};
    phone.session.startHandshake();
    phone.pump();
    if (mode & 1) {
        std::vector<std::uint8_t> bytes;
        protocol::encodeHello(bytes, {protocol::Role::phone, mode & 4 ? 6u : 0u, "Fuzz"});
        phone.send(bytes);
        if (phone.challenge) {
            bytes.clear();
            protocol::encodeAuthResponse(bytes, {w.deviceId, security::authMac(w.key, phone.challenge->senderId,
                                                                               phone.challenge->nonce, w.deviceId)});
            phone.send(bytes);
        }
        if (!phone.authenticated) std::abort();  // a correct MAC must authenticate
    }

    // The rest goes out in pieces; a piece's length is taken from its own first byte.
    std::size_t pos = 0;
    while (pos < size && server->open.count(phone.id)) {
        const std::size_t piece = std::min<std::size_t>(size - pos, 1 + data[pos] % 64);
        phone.send(std::vector<std::uint8_t>(data + pos, data + pos + piece));
        pos += piece;
        now += std::chrono::milliseconds(5);
        server->tick();
        phone.pump();
    }
    // Timeouts and expiry run over whatever state the input left behind.
    now += std::chrono::seconds(20);
    server->tick();
    return 0;
}
