// Peer timeouts, pings and write bookkeeping of the server, driven through an in-memory transport
// and an injected clock: the tests move time forward instead of waiting for it.

#include "audio/AudioRing.h"
#include "audio/RingWriter.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/ProtocolParser.h"
#include "net/server/StreamServer.h"
#include "net/server/StreamServerImpl.h"
#include "security/Crypto.h"
#include "tests/net/server/MemoryServer.h"
#include "tests/support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>

namespace tidewarden::test {
namespace {

using protocol::MessageType;
using Clock = std::chrono::steady_clock;

// A phone on the other end of an in-memory connection.
struct MemoryPhone {
    // The key for this connection in the server's outbox, open set and peer table.
    std::uint64_t id = 0;
    std::unique_ptr<security::TlsSession> session;
    // Lives as long as the phone, because a message may be split over several rounds of pump.
    protocol::StreamParser parser;
    // Filled by pump in order of arrival and emptied by take.
    std::deque<protocol::Message> received;
};

// The tests have no event loop: they call the server's queue-side functions straight from the test
// thread. Time passes only in advance, bytes move only in pump, and a deadline takes effect only
// when a test calls tick.
class ServerPeers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.loadOrCreate(&error)) << error;
        server::ServerConfig config;
        config.name = "Memory";
        config.storePath = dir.file("pairing");
        // Reads the member on each call, so the server sees a new time as soon as advance has run.
        config.clock = [this] { return clockNow; };
        server = std::make_shared<MemoryServer>(*ring, std::move(config));
        server::ServerLog::Handler handler = logs.handler();
        server->swapLogHandler(handler);
        ASSERT_TRUE(server->startOnQueue());
        clientContext = security::TlsContext::client(&error);
        ASSERT_TRUE(clientContext) << error;
    }

    // Takes a double so that fractions of a millisecond work; the cast cuts off what is finer than
    // the clock's tick.
    void advance(double ms) {
        clockNow += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    }

    // Moves bytes both ways until nothing more flows; writes complete unless `holdWrites`.
    void pump(MemoryPhone& phone, bool holdWrites = false) {
        // One quiet round in both directions ends the loop. A TLS handshake needs several rounds,
        // since each side's bytes provoke the other's.
        for (bool moved = true; moved;) {
            moved = false;
            auto& out = server->outbox[phone.id];
            if (!out.empty()) {
                std::vector<std::uint8_t> bytes;
                // The outbox is emptied before anything else runs, so what the server writes in
                // response collects for the next round instead of mixing with these bytes.
                bytes.swap(out);
                if (!holdWrites) server->completeWrites(phone.id);
                std::vector<std::uint8_t> plain;
                // A failed assertion returns from pump only; the calling test carries on.
                ASSERT_TRUE(phone.session->receive(bytes.data(), bytes.size(), plain)) << phone.session->error();
                phone.parser.feed(plain);
                while (auto m = phone.parser.next()) phone.received.push_back(std::move(*m));
                moved = true;
            }
            std::vector<std::uint8_t> toServer;
            phone.session->takeOutgoing(toServer);
            // Once the server has closed the connection, the phone's bytes are discarded and don't
            // count as movement, so the loop still ends.
            if (!toServer.empty() && server->open.count(phone.id)) {
                server->peers().onReceived(phone.id, toServer.data(), toServer.size());
                moved = true;
            }
        }
    }

    // With holdWrites the server's answers still reach the phone, but the server is never told
    // that those writes finished.
    void send(MemoryPhone& phone, const std::vector<std::uint8_t>& bytes, bool holdWrites = false) {
        ASSERT_TRUE(phone.session->send(bytes.data(), bytes.size()));
        pump(phone, holdWrites);
    }

    // Throws away everything ahead of the match. Asking for a type that isn't there therefore
    // empties the queue, and several takes must follow the order of arrival.
    std::optional<protocol::Message> take(MemoryPhone& phone, MessageType type) {
        while (!phone.received.empty()) {
            auto m = std::move(phone.received.front());
            phone.received.pop_front();
            if (m.type == type) return m;
        }
        return std::nullopt;
    }

    // A connection with TLS done but nothing sent.
    MemoryPhone connect() {
        // EXPECT is used here because gtest's ASSERT macros return without a value, which a
        // function with a result can't do.
        MemoryPhone phone;
        phone.id = server->connect();
        phone.session = std::make_unique<security::TlsSession>(clientContext);
        EXPECT_TRUE(phone.session->startHandshake());
        pump(phone);
        EXPECT_TRUE(phone.session->handshakeComplete());
        return phone;
    }

    // A phone that is paired, greeted and authenticated.
    MemoryPhone readyPhone(const std::string& name) {
        // Pairs through the fixture's own store, which has the same path as the server's, and does
        // so before the phone connects.
        const auto paired = pairPhone(store, name);
        auto phone = connect();
        std::vector<std::uint8_t> bytes;
        protocol::encodeHello(bytes, {protocol::Role::phone, 0, name});
        send(phone, bytes);
        const auto challenge = take(phone, MessageType::AuthChallenge);
        EXPECT_TRUE(challenge);
        const auto decoded = protocol::decodeAuthChallenge(challenge->payload);
        bytes.clear();
        // The MAC is keyed with the pairing key and covers the sender id, the nonce and the device
        // id, so it can't be computed before the challenge has arrived.
        protocol::encodeAuthResponse(bytes, {paired.deviceId, security::authMac(paired.key, decoded->senderId,
                                                                                decoded->nonce, paired.deviceId)});
        send(phone, bytes);
        EXPECT_TRUE(take(phone, MessageType::AuthOk));
        return phone;
    }

    // Both the transport and the peer table must still know the connection.
    bool isOpen(const MemoryPhone& phone) const {
        return server->open.count(phone.id) && server->peers().find(phone.id);
    }

    // Declaration order matters: the store's initialiser needs dir, and members are destroyed in
    // reverse, so the fixture lets go of the server before the ring, the log collector and the
    // clock value it uses.
    TempDir dir;
    security::PairingStore store{dir.file("pairing")};
    std::unique_ptr<audio::AudioRing> ring = std::make_unique<audio::AudioRing>();
    LogCollector logs;
    // An hour past the clock's epoch, so no time taken during a test is zero.
    Clock::time_point clockNow = Clock::time_point{} + std::chrono::hours(1);
    std::shared_ptr<MemoryServer> server;
    std::shared_ptr<security::TlsContext> clientContext;
};

// One limit covers both stages. At exactly 10000 ms both connections survive; at 10001 ms both are
// closed, and neither log line has a name because no Hello was sent.
TEST_F(ServerPeers, HandshakeAndAuthenticationMustFinishWithinTenSeconds) {
    const auto rawId = server->connect();  // TCP only
    auto greeted = connect();              // TLS done, no Hello
    advance(10000);
    server->tick();
    EXPECT_TRUE(server->peers().find(rawId));
    EXPECT_TRUE(isOpen(greeted));
    advance(1);
    server->tick();
    EXPECT_FALSE(server->peers().find(rawId));
    EXPECT_FALSE(isOpen(greeted));
    EXPECT_EQ(logs.count("closing connection: handshake/authentication timed out"), 2u) << logs.joined();
}

// The Ping carries the server's clock in nanoseconds and the Pong returns it unchanged. The clock
// moves 25 ms in between, so the round trip is exactly 25.0.
TEST_F(ServerPeers, ReadyPhoneIsPingedEverySecondAndItsPongGivesTheRoundTrip) {
    auto phone = readyPhone("Anna");
    advance(999);
    server->tick();
    pump(phone);
    EXPECT_FALSE(take(phone, MessageType::Ping));

    advance(1);
    server->tick();
    pump(phone);
    const auto ping = take(phone, MessageType::Ping);
    ASSERT_TRUE(ping);
    const auto value = protocol::decodePingPong(ping->payload);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, server::nanos(clockNow));

    advance(25);
    std::vector<std::uint8_t> pong;
    protocol::encodePong(pong, *value);
    send(phone, pong);
    // No tick runs after the Pong, so the test publishes the statistics itself before reading
    // them.
    server->peers().publishStats();
    const auto stats = server->stats();
    ASSERT_EQ(stats.listeners.size(), 1u);
    EXPECT_DOUBLE_EQ(stats.listeners[0].rttMs, 25.0);
}

TEST_F(ServerPeers, ReadyPhoneSilentForLongerThanTheReceiverLimitIsClosed) {
    auto silent = readyPhone("Silent");
    auto answering = readyPhone("Answering");
    for (int second = 1; second <= 3; ++second) {
        advance(1000);
        server->tick();
        // Delivering the Pings also completes their writes, so this phone is closed for its
        // silence and not for a network backlog.
        pump(silent);
        pump(answering);
        const auto ping = take(answering, MessageType::Ping);
        ASSERT_TRUE(ping);
        std::vector<std::uint8_t> pong;
        protocol::encodePong(pong, *protocol::decodePingPong(ping->payload));
        send(answering, pong);
    }
    EXPECT_TRUE(isOpen(silent));  // exactly 3000 ms: not yet
    advance(1);
    server->tick();
    EXPECT_FALSE(isOpen(silent));
    EXPECT_TRUE(isOpen(answering));
    // A zero wait is enough, since the line was logged during the tick on this same thread.
    EXPECT_TRUE(logs.waitFor("closing \"Silent\": receiver timed out", 0ms)) << logs.joined();
}

TEST_F(ServerPeers, WriteUncompletedForLongerThanTheStaleLimitClosesThePhone) {
    auto phone = readyPhone("Slow");
    auto healthy = readyPhone("Healthy");
    // A write that the network never completes: the Pong answering this Ping.
    std::vector<std::uint8_t> ping;
    protocol::encodePing(ping, 5);
    // The phone gets the Pong, but its write stays open on the server from this moment: at 500 ms
    // it is still tolerated, at 501 ms the phone is closed.
    send(phone, ping, /*holdWrites=*/true);
    send(healthy, ping);
    ASSERT_EQ(server->peers().find(phone.id)->inFlight.size(), 1u);
    EXPECT_TRUE(server->peers().find(healthy.id)->inFlight.empty());

    advance(500);
    server->tick();
    EXPECT_TRUE(isOpen(phone));
    advance(1);
    server->tick();
    EXPECT_FALSE(isOpen(phone));
    EXPECT_TRUE(isOpen(healthy));
    EXPECT_TRUE(logs.waitFor("closing \"Slow\": stream stale (network backlog)", 0ms)) << logs.joined();
    EXPECT_EQ(server->stats().staleDisconnects, 1u);
}

TEST_F(ServerPeers, WriteCompletionsReleaseInFlightRecordsInOrder) {
    auto phone = readyPhone("Anna");
    std::vector<std::uint8_t> pings;
    protocol::encodePing(pings, 1);
    send(phone, pings, true);
    // Each send pumps by itself, so the two Pongs leave in separate writes with a record each.
    send(phone, pings, true);
    auto* peer = server->peers().find(phone.id);
    ASSERT_EQ(peer->inFlight.size(), 2u);
    server->peers().onWriteDone(phone.id);
    EXPECT_EQ(peer->inFlight.size(), 1u);
    server->peers().onWriteDone(phone.id);
    server->peers().onWriteDone(phone.id);  // one more than written: ignored
    EXPECT_TRUE(peer->inFlight.empty());
    // Pongs carry no audio, so no frames were ever counted here.
    EXPECT_EQ(peer->framesInFlight, 0u);
    server->peers().onWriteDone(12345);  // unknown id: ignored
}

// With nobody listening the transport sleeps as long as untilNextTick says: until the earliest
// ping, timeout or expiry, just after it (a timeout fires once its time has passed), and never
// longer than a quarter of a second.
TEST_F(ServerPeers, AnIdleServerSleepsUntilItsNextDeadline) {
    using std::chrono::milliseconds;
    // Cut down to whole milliseconds, so the expected values are the time left plus the 1 ms that
    // carries the tick past the deadline.
    const auto wait = [&] { return std::chrono::duration_cast<milliseconds>(server->untilNextTick(clockNow)); };
    // No deadline is near, so this is the 250 ms cap plus 1.
    EXPECT_EQ(wait(), milliseconds(251));
    server->openPairingOnQueue();  // 300 s away
    EXPECT_EQ(wait(), milliseconds(251));
    advance(299'900);
    // 300000 - 299900 leaves 100 ms, plus 1.
    EXPECT_EQ(wait(), milliseconds(101));  // the pairing window's end
    // Removes this deadline so that it can't shorten the waits measured below.
    server->closePairingOnQueue();

    auto shaking = connect();  // a handshake gets 10 s
    advance(9'950);
    // 10000 - 9950 leaves 50 ms, plus 1. Sleeping those 51 ms reaches 10001, just past the limit,
    // so the next tick closes the connection.
    EXPECT_EQ(wait(), milliseconds(51));
    advance(51);
    server->tick();
    EXPECT_FALSE(isOpen(shaking));

    auto phone = readyPhone("Anna");  // pinged a second after it became ready
    advance(900);
    // 1000 - 900 leaves 100 ms until the Ping, plus 1.
    EXPECT_EQ(wait(), milliseconds(101));
    advance(101);
    server->tick();
    pump(phone);
    EXPECT_TRUE(take(phone, MessageType::Ping));
    // The next Ping is a full second away again, so the cap applies.
    EXPECT_EQ(wait(), milliseconds(251));
}

// Everything a tick has for a listening phone (here two packets and a Status) leaves in one
// transport write.
TEST_F(ServerPeers, OneWritePerListeningPhonePerTick) {
    // The clock stands still throughout, so no Ping falls due and adds a message to the tick.
    auto phone = readyPhone("Anna");
    std::vector<std::uint8_t> start;
    protocol::encodeStart(start, {0, 0});
    send(phone, start);
    ASSERT_TRUE(take(phone, MessageType::StreamFormat));
    // Leaves only what the tick sends for the comparison at the end.
    phone.received.clear();

    // 960 frames fill two packets of 480; both channels read the same samples.
    std::vector<float> tone(960, 0.25f);
    const float* const channels[2] = {tone.data(), tone.data()};
    ASSERT_TRUE(audio::pushPlanar(*ring, channels, 2, 960));
    // This change is what gives the tick a Status to send.
    server->setHostOffline(true);
    // There is no pump between the two counts, because it would report the writes as complete.
    const int before = server->pendingWrites[phone.id];
    server->tick();
    EXPECT_EQ(server->pendingWrites[phone.id], before + 1);
    // Two packets of 480 frames; the Status adds none.
    EXPECT_EQ(server->peers().find(phone.id)->framesInFlight, 960u);
    pump(phone);
    std::vector<MessageType> types;
    for (const auto& m : phone.received) types.push_back(m.type);
    EXPECT_EQ(types, (std::vector<MessageType>{MessageType::Audio, MessageType::Audio, MessageType::Status}));
}

// The close happens inside onReceived, without a tick. Only the prefix of the log line is checked,
// as the rest is the TLS session's own text.
TEST_F(ServerPeers, TlsFailureClosesWithTheSessionsErrorText) {
    auto phone = connect();
    const std::uint8_t junk[] = {23, 3, 3, 0, 5, 1, 2, 3, 4, 5};  // an application record that fails to decrypt
    server->peers().onReceived(phone.id, junk, sizeof junk);
    EXPECT_FALSE(isOpen(phone));
    EXPECT_TRUE(logs.waitFor("closing connection: TLS: ", 0ms)) << logs.joined();
}

// Covers the server with no phones, with two phones that are connected but not listening, and
// after teardown.
TEST_F(ServerPeers, StatisticsFollowThePeers) {
    auto stats = server->stats();
    EXPECT_EQ(stats.state, server::ServerState::listening);
    EXPECT_EQ(stats.port, 4242);
    EXPECT_FALSE(stats.advertised);
    // The four-character code is there even while the pairing window is closed.
    EXPECT_EQ(stats.invite.sas.size(), 4u);
    EXPECT_FALSE(stats.invite.open);

    auto anna = readyPhone("Anna");
    auto unnamed = readyPhone("");
    stats = server->stats();
    EXPECT_EQ(stats.state, server::ServerState::connected);
    // A phone without a name appears as "iPhone" in the joined list, while its own entry keeps the
    // empty name.
    EXPECT_EQ(stats.listenerNames, "Anna, iPhone");
    ASSERT_EQ(stats.listeners.size(), 2u);
    EXPECT_EQ(stats.listeners[1].name, "");
    // Stands for no measurement yet: the clock hasn't moved, so no Ping went out.
    EXPECT_EQ(stats.rttMs, -1.0);
    EXPECT_EQ(stats.epoch, 1u);

    server->teardown();
    stats = server->stats();
    EXPECT_EQ(stats.state, server::ServerState::idle);
    EXPECT_TRUE(stats.listeners.empty());
    // This is the unnamed phone's line; a phone with a name is logged with that name in quotes.
    EXPECT_TRUE(logs.waitFor("closing connection: server stopped", 0ms));
}

}  // namespace
}  // namespace tidewarden::test
