// The stream server through its real transport on 127.0.0.1, with test phones built on our own
// TLS client and protocol encoders.

#include "tests/support/ServerFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <cstdint>
#include <limits>
#include <vector>

namespace tidewarden::test {
namespace {

using protocol::ErrorCode;
using protocol::MessageType;

using ServerEndToEnd = ServerFixture;
using namespace std::chrono_literals;

TEST_F(ServerEndToEnd, GreetsAPhoneWithHelloAndAFreshChallenge) {
    const auto port = startServer();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(logs.waitFor("listening on port " + std::to_string(port) + " (TLS 1.3, not advertised)"));

    TestPhone first("Anna's iPhone"), second("Ben");
    // Both phones are connected before either greets, so the two challenges belong to connections
    // that exist side by side.
    ASSERT_TRUE(first.connect(port)) << first.failure;
    ASSERT_TRUE(second.connect(port)) << second.failure;
    const auto challenge1 = first.greet();
    ASSERT_TRUE(challenge1) << first.failure;
    const auto challenge2 = second.greet();
    ASSERT_TRUE(challenge2) << second.failure;

    EXPECT_EQ(first.serverHello.role, protocol::Role::computer);
    EXPECT_EQ(first.serverHello.capabilities, 1u);
    EXPECT_EQ(first.serverHello.name, "Test Source");
    EXPECT_EQ(challenge1->senderId, store.identity().senderId);
    EXPECT_NE(challenge1->nonce, challenge2->nonce);
    // Two nonces can differ while one of them was never filled in, so the first is also compared
    // with a value-initialized one.
    EXPECT_NE(challenge1->nonce, decltype(challenge1->nonce){});
}

TEST_F(ServerEndToEnd, AuthenticatesAPairedPhoneAndRefusesAnyOtherMac) {
    const auto anna = pairPhone(store, "Anna");
    const auto ben = pairPhone(store, "Ben");
    // Never passed to pairPhone, so the store has no entry for its device id.
    PairedPhone stranger{"Stranger", {}, {}};
    stranger.deviceId[0] = 0x5A;
    const auto port = startServer();
    ASSERT_NE(port, 0);

    struct Case {
        const char* what;
        PairedPhone phone;
        bool flipBit;
    };
    // Both cases expect the same error, text and log reason, so the answer doesn't tell a phone
    // whether its device id is known.
    const std::vector<Case> refused = {
        {"one bit of the MAC changed", ben, true},
        {"device not in the pairing store", stranger, false},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        TestPhone phone(c.phone.name);
        ASSERT_TRUE(phone.connect(port)) << phone.failure;
        const auto challenge = phone.greet();
        ASSERT_TRUE(challenge) << phone.failure;
        ASSERT_TRUE(phone.sendAuthResponse(c.phone, *challenge, c.flipBit));
        expectErrorThenClose(phone, ErrorCode::NotPaired, "This phone isn't paired with this computer.");
        EXPECT_TRUE(logs.waitFor("closing \"" + c.phone.name + "\": authentication failed")) << logs.joined();
    }

    TestPhone phone("Anna");
    ASSERT_TRUE(phone.connect(port)) << phone.failure;
    ASSERT_TRUE(phone.authenticate(anna)) << phone.failure;
    EXPECT_TRUE(logs.waitFor("\"Anna\" connected (paired phone)"));
    ASSERT_TRUE(waitUntil([&] { return server->stats().state == server::ServerState::connected; }));
    const auto stats = server->stats();
    ASSERT_EQ(stats.listeners.size(), 1u);
    EXPECT_EQ(stats.listeners[0].name, "Anna");
    // Authentication alone puts a phone among the listeners. It has sent no Start yet, so it isn't
    // marked as listening.
    EXPECT_FALSE(stats.listeners[0].listening);
    EXPECT_EQ(stats.listenerNames, "Anna");
}

TEST_F(ServerEndToEnd, SamePhoneReconnectingReplacesItsOldConnection) {
    const auto anna = pairPhone(store, "Anna");
    const auto port = startServer();
    TestPhone oldConnection("Anna"), newConnection("Anna");
    ASSERT_TRUE(oldConnection.connect(port) && oldConnection.authenticate(anna)) << oldConnection.failure;
    // The same device id authenticates while the first connection is still open, and that is what
    // triggers the replacement.
    ASSERT_TRUE(newConnection.connect(port) && newConnection.authenticate(anna)) << newConnection.failure;

    // The old connection is told why before it is closed: a Stop with the reason Replaced arrives
    // first, so the phone can tell this from a lost connection.
    const auto stop = oldConnection.expect(MessageType::Stop);
    ASSERT_TRUE(stop) << oldConnection.failure;
    ASSERT_TRUE(protocol::decodeStop(stop->payload));
    EXPECT_EQ(protocol::decodeStop(stop->payload)->reason, protocol::StopReason::Replaced);
    EXPECT_TRUE(oldConnection.waitClosed());
    EXPECT_TRUE(logs.waitFor("closing \"Anna\": replaced by the same phone reconnecting"));
    // Polled, because the old connection may take a moment to leave the list. Two entries would
    // mean that the same phone is counted twice.
    EXPECT_TRUE(waitUntil([&] { return server->stats().listeners.size() == 1; }));

    // The new connection stays usable.
    ASSERT_TRUE(newConnection.sendMessage([](auto& out) { protocol::encodePing(out, 7); }));
    const auto pong = newConnection.expect(MessageType::Pong);
    ASSERT_TRUE(pong) << newConnection.failure;
}

TEST_F(ServerEndToEnd, AFifthUnauthenticatedConnectionTakesTheSlotOfTheOneThatGotLeastFar) {
    const auto anna = pairPhone(store, "Anna");
    const auto port = startServer();

    // Four connections that have not authenticated: three raw TCP, one phone halfway through.
    std::vector<std::unique_ptr<TestPhone>> raw;
    // These three sockets never start TLS. Together with the greeted phone below they fill the
    // four places for unauthenticated connections.
    for (int i = 0; i < 3; ++i) {
        raw.push_back(std::make_unique<TestPhone>());
        ASSERT_TRUE(raw.back()->connectTcp(port));
        std::this_thread::sleep_for(30ms);  // distinct ages
    }
    TestPhone annaPhone("Anna");
    ASSERT_TRUE(annaPhone.connect(port)) << annaPhone.failure;
    const auto challenge = annaPhone.greet();
    ASSERT_TRUE(challenge) << annaPhone.failure;

    // The fifth is let in; the oldest silent socket (still in the TLS handshake) makes room.
    TestPhone fifth("Fifth");
    ASSERT_TRUE(fifth.connect(port)) << fifth.failure;
    EXPECT_TRUE(raw[0]->waitClosed());
    EXPECT_TRUE(logs.waitFor("closing connection: making room for a new connection"));
    // The next one takes the second-oldest silent socket's slot, never the phone that has greeted.
    TestPhone sixth("Sixth");
    // At this point raw[1], raw[2], the greeted phone and the fifth hold the four places. Of these
    // raw[1] is the oldest that has got no further than TCP, so it is the one to go.
    ASSERT_TRUE(sixth.connect(port)) << sixth.failure;
    EXPECT_TRUE(raw[1]->waitClosed());
    // The challenge was issued before the fifth and sixth arrived. That it can still be answered
    // shows this connection was left alone throughout.
    ASSERT_TRUE(annaPhone.sendAuthResponse(anna, *challenge));
    ASSERT_TRUE(annaPhone.expect(MessageType::AuthOk)) << annaPhone.failure;
    EXPECT_TRUE(fifth.greet()) << fifth.failure;
    EXPECT_TRUE(sixth.greet()) << sixth.failure;
    EXPECT_EQ(logs.count("refused a connection (too many)"), 0u);
}

// Four idle sockets held open and renewed by a host on the network never keep a phone out: the
// phone completes its handshake within the time the idle sockets take to come back, pairs, and
// listens; and never more than four connections are unauthenticated at once.
// A host on the network keeps opening silent sockets and holds six of them; a phone arriving
// meanwhile, already paired or pairing by QR, still gets in and listens well inside the 10 s that
// idle sockets could otherwise hold every slot for.
TEST_F(ServerEndToEnd, IdleSocketsRenewedAllTheTimeDoNotLockAPhoneOut) {
    const auto anna = pairPhone(store, "Anna");
    for (const bool byQr : {false, true}) {
        SCOPED_TRACE(byQr ? "pairing by QR" : "already paired");
        // The log runs on through both rounds, so each round compares with the counts it found at
        // its start.
        const auto madeRoom = logs.count("making room for a new connection");
        const auto refused = logs.count("refused a connection (too many)");
        const auto port = startServer();
        if (byQr) {
            server->openPairing();
            ASSERT_TRUE(waitUntil([&] { return server->stats().invite.open; }));
        }

        // Both values are shared between the test's thread and the one that opens sockets, hence
        // atomic.
        std::atomic<bool> churning{true};
        std::atomic<int> opened{0};
        std::thread attacker([&] {
            std::deque<std::unique_ptr<TestPhone>> sockets;
            while (churning.load()) {
                auto s = std::make_unique<TestPhone>();
                if (s->connectTcp(port)) ++opened;
                sockets.push_back(std::move(s));
                // Adding comes before dropping, so the seventh socket pushes out the oldest and
                // six stay open, two more than the server allows unauthenticated. With a new one
                // about every 50 ms, the places stay contested.
                if (sockets.size() > 6) sockets.pop_front();
                std::this_thread::sleep_for(50ms);
            }
        });
        while (opened.load() < 8) std::this_thread::sleep_for(10ms);

        // Timing starts after at least eight sockets have connected, so the phone arrives when the
        // places are already taken.
        const auto started = std::chrono::steady_clock::now();
        TestPhone phone(byQr ? "Ben" : "Anna");
        ASSERT_TRUE(phone.connect(port)) << phone.failure;
        if (byQr) {
            ASSERT_TRUE(phone.greet()) << phone.failure;
            // The link is read while the window is open, so the request carries the current token.
            // The device id is filled in on the next line and only has to be an id of its own.
            protocol::PairRequest request{protocol::PairMethod::QrToken, {}, tokenOfLink(), "Ben's iPhone"};
            request.deviceId[0] = 0xBE;
            ASSERT_TRUE(phone.sendMessage([&](auto& out) { protocol::encodePairRequest(out, request); }));
            EXPECT_TRUE(phone.expect(MessageType::PairAccept)) << phone.failure;
        } else {
            ASSERT_TRUE(phone.authenticate(anna)) << phone.failure;
        }
        ASSERT_TRUE(phone.sendMessage([](auto& out) { protocol::encodeStart(out, {0, 0}); }));
        EXPECT_TRUE(phone.expect(MessageType::StreamFormat)) << phone.failure;
        // Taken before the other thread is stopped and joined, so its last sleep doesn't count
        // towards the phone's time.
        const auto took = std::chrono::steady_clock::now() - started;
        churning.store(false);
        attacker.join();
        EXPECT_LT(took, 2s) << "the phone took " << std::chrono::duration<double>(took).count() << " s to get in";
        EXPECT_TRUE(waitUntil([&] { return server->stats().listeners.size() == 1; }));
        // Shows that the round really tested something: at least one connection had to be
        // replaced. Without this, a phone that found a free place would pass as well.
        EXPECT_GT(logs.count("making room for a new connection"), madeRoom);
        EXPECT_EQ(logs.count("refused a connection (too many)"), refused)
            << "idle sockets are replaced, never counted past four";
        // Ends this round's server so that the next round starts with one of its own. The log
        // stays.
        server.reset();
    }
}

// A phone's name reaches the log as a name: no terminal escape, no line of the phone's making, no
// quote that would end ours early.
TEST_F(ServerEndToEnd, AHostilePhoneNameReachesTheLogAsAName) {
    const auto port = startServer();
    // Holds an ESC sequence, a line break, the control character U+009B (C2 9B in UTF-8) and a
    // double quote. In the log ESC becomes a space, CR and LF together become one space, U+009B
    // becomes a space, and the quote becomes U+02BC.
    TestPhone phone("Evil\x1b[2J\r\nINJECTED: line\xc2\x9b\": fake");
    ASSERT_TRUE(phone.connect(port)) << phone.failure;
    ASSERT_TRUE(phone.greet()) << phone.failure;
    // Disconnecting makes the server log the close, and that line quotes the name.
    phone.disconnect();
    ASSERT_TRUE(logs.waitFor("closing \"Evil [2J INJECTED: line \xca\xbc: fake\": receiver disconnected"));
    // Goes through the whole log and not just the closing line, since the name could turn up in
    // other lines too.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find_first_of("\x1b\r\n"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    }
}

// Phones waiting for the user's approval keep their slots: with four of them the fifth is refused.
TEST_F(ServerEndToEnd, PhonesWaitingForApprovalKeepTheirSlots) {
    const auto port = startServer();
    server->openPairing();
    std::vector<std::unique_ptr<TestPhone>> waiting;
    std::string used;
    for (int i = 0; i < 4; ++i) {
        // Each code works once: the next phone types the one shown now.
        std::string code;
        // The code and the open flag come from one copy of the invitation, so they belong
        // together. Comparing with the last code used makes the loop wait until the server has
        // replaced it; in the first round that is still empty and any code will do.
        ASSERT_TRUE(waitUntil([&] {
            const auto invite = server->stats().invite;
            code = invite.code;
            return invite.open && !code.empty() && code != used;
        }));
        used = code;
        waiting.push_back(std::make_unique<TestPhone>("Waiting " + std::to_string(i)));
        auto& phone = *waiting.back();
        ASSERT_TRUE(phone.connect(port)) << phone.failure;
        ASSERT_TRUE(phone.greet()) << phone.failure;
        protocol::PairRequest request{protocol::PairMethod::Code, {}, code, "Waiting " + std::to_string(i)};
        // Gives the phones the ids 0x40 to 0x43, repeated over all bytes, so that they count as
        // four different devices.
        request.deviceId.fill(static_cast<std::uint8_t>(0x40 + i));
        ASSERT_TRUE(phone.sendMessage([&](auto& out) { protocol::encodePairRequest(out, request); }));
        // Waiting for PairPending before the next phone connects makes sure this one is already
        // waiting for approval, and so keeps its place, when the next arrives.
        ASSERT_TRUE(phone.expect(MessageType::PairPending)) << phone.failure;
    }
    TestPhone fifth;
    // Plain TCP is enough, because the refusal comes before any TLS. Silent sockets would have
    // made room here; phones waiting for approval don't.
    ASSERT_TRUE(fifth.connectTcp(port));
    EXPECT_TRUE(fifth.waitClosed());
    EXPECT_TRUE(logs.waitFor("refused a connection (too many)"));
    EXPECT_EQ(server->stats().pending.size(), 4u);
}

TEST_F(ServerEndToEnd, NinthListenerIsRefusedWithTheListenerLimit) {
    const auto port = startServer();
    std::vector<std::unique_ptr<TestPhone>> phones;
    for (int i = 1; i <= 8; ++i) {
        // Paired while the server is running: it must accept phones that were added to the store
        // after it started.
        const auto paired = pairPhone(store, "Phone " + std::to_string(i));
        phones.push_back(std::make_unique<TestPhone>(paired.name));
        // Each phone is authenticated before the next one connects, so the limit of four
        // unauthenticated connections doesn't get in the way of reaching eight listeners.
        ASSERT_TRUE(phones.back()->connect(port) && phones.back()->authenticate(paired)) << phones.back()->failure;
    }
    const auto ninthPaired = pairPhone(store, "Phone 9");
    TestPhone ninth("Phone 9");
    ASSERT_TRUE(ninth.connect(port)) << ninth.failure;
    const auto challenge = ninth.greet();
    ASSERT_TRUE(challenge) << ninth.failure;
    // The ninth phone gets through the greeting like any other, and the limit is applied when it
    // authenticates. Its proof is valid, so the error is TooManyListeners and not NotPaired.
    ASSERT_TRUE(ninth.sendAuthResponse(ninthPaired, *challenge));
    expectErrorThenClose(ninth, ErrorCode::TooManyListeners, "Too many phones are listening to this source.");
    EXPECT_TRUE(logs.waitFor("closing \"Phone 9\": listener limit"));
    EXPECT_EQ(server->stats().listeners.size(), 8u);
}

TEST_F(ServerEndToEnd, FirstMessageMustBeAPhoneHello) {
    const auto port = startServer();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases(3);
    cases[0].what = "Hello with the computer's role";
    // A well-formed Hello in which only the role is wrong: a phone must not be greeted by another
    // computer.
    protocol::encodeHello(cases[0].bytes, {protocol::Role::computer, 0, "Impostor"});
    cases[1].what = "Start before Hello";
    protocol::encodeStart(cases[1].bytes, {0, 0});
    cases[2].what = "Hello whose name length runs past its payload";
    protocol::encodeHello(cases[2].bytes, {protocol::Role::phone, 0, "Short"});
    // The length in the frame header stays correct, so the stream parser passes the message on and
    // it is the decoding of the Hello that has to fail: the name claims 40 bytes where 5 are left.
    cases[2].bytes[protocol::headerSize + 3] = 40;  // name length, low byte (5 bytes follow)
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestPhone phone;
        ASSERT_TRUE(phone.connect(port)) << phone.failure;
        ASSERT_TRUE(phone.sendPlain(c.bytes));
        expectErrorThenClose(phone, ErrorCode::ProtocolViolation, "expected HELLO");
    }
    // The log says "connection" and not a name, because no Hello was accepted from which to take
    // one.
    EXPECT_EQ(logs.count("closing connection: bad HELLO"), cases.size()) << logs.joined();
}

TEST_F(ServerEndToEnd, OtherMessagesBeforeAuthenticationAreRefused) {
    const auto port = startServer();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        // code and text are what the phone is sent, reason is what the log says. The two are
        // allowed to differ, as in the first two cases.
        ErrorCode code;
        const char* text;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"Start instead of AuthResponse", {}, ErrorCode::NotPaired, "Pair this phone first.", "not authenticated"},
        {"AuthResponse too short",
         {},
         ErrorCode::NotPaired,
         "This phone isn't paired with this computer.",
         "authentication failed"},
        {"PairRequest with a bad method", {}, ErrorCode::ProtocolViolation, "bad PAIR_REQUEST", "bad PAIR_REQUEST"},
    };
    protocol::encodeStart(cases[0].bytes, {1, 2});
    // The header announces 47 bytes and 47 follow, so the frame is complete and it is the payload
    // that is too short. The phone gets the same answer as for a wrong MAC.
    protocol::putHeader(cases[1].bytes, MessageType::AuthResponse, 0, 47);
    cases[1].bytes.resize(cases[1].bytes.size() + 47);
    protocol::encodePairRequest(cases[2].bytes, {protocol::PairMethod::Code, {}, "123456", "Eve"});
    // Overwrites the first payload byte in an otherwise valid request, so that the method is the
    // one thing wrong with it.
    cases[2].bytes[protocol::headerSize] = 9;  // method
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestPhone phone("Eve");
        ASSERT_TRUE(phone.connect(port) && phone.greet()) << phone.failure;
        ASSERT_TRUE(phone.sendPlain(c.bytes));
        expectErrorThenClose(phone, c.code, c.text);
        // These phones have greeted, so the log can name them even though they never
        // authenticated.
        EXPECT_TRUE(logs.waitFor(std::string("closing \"Eve\": ") + c.reason)) << logs.joined();
    }
}

TEST_F(ServerEndToEnd, GoodFrameFollowedByGarbageIsHandledThenClosed) {
    const auto port = startServer();
    TestPhone phone;
    ASSERT_TRUE(phone.connect(port)) << phone.failure;
    std::vector<std::uint8_t> bytes;
    // A Ping is answered before the Hello too, so the test can do without a greeting.
    protocol::encodePing(bytes, 42);
    // Twenty bytes from 0xA0 to 0xB3 that don't begin a valid frame.
    for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    // Sent in one go, so the server may find the good frame and the garbage in the same read. The
    // parser's error must not swallow the message that was complete before it.
    ASSERT_TRUE(phone.sendPlain(bytes));
    const auto pong = phone.expect(MessageType::Pong);
    ASSERT_TRUE(pong) << phone.failure;
    EXPECT_EQ(protocol::decodePingPong(pong->payload), 42u);
    EXPECT_TRUE(phone.waitClosed());
    EXPECT_TRUE(logs.waitFor("closing connection: protocol error: bad magic")) << logs.joined();
}

TEST_F(ServerEndToEnd, PingIsAnsweredWithTheSameValueInEveryStateAfterTls) {
    const auto anna = pairPhone(store, "Anna");
    const auto port = startServer();
    TestPhone phone("Anna");
    ASSERT_TRUE(phone.connect(port)) << phone.failure;
    // Returns nothing because ASSERT needs a void function. A failure ends this one round trip but
    // not the test.
    auto roundTrip = [&](std::uint64_t value) {
        ASSERT_TRUE(phone.sendMessage([&](auto& out) { protocol::encodePing(out, value); }));
        const auto pong = phone.expect(MessageType::Pong);
        ASSERT_TRUE(pong) << phone.failure;
        EXPECT_EQ(protocol::decodePingPong(pong->payload), value);
    };
    roundTrip(0);  // before Hello
    // The largest value needs all 64 bits, so a value cut short on the way would show.
    roundTrip(std::numeric_limits<std::uint64_t>::max());
    const auto challenge = phone.greet();
    ASSERT_TRUE(challenge) << phone.failure;
    // All eight bytes of this value differ, so one that is lost or out of place would show.
    roundTrip(0x0123456789ABCDEFull);  // waiting for authentication
    // Answers the challenge received before the last Ping: a Ping in between must not disturb the
    // authentication.
    ASSERT_TRUE(phone.sendAuthResponse(anna, *challenge));
    ASSERT_TRUE(phone.expect(MessageType::AuthOk)) << phone.failure;
    roundTrip(99);  // ready
}

TEST_F(ServerEndToEnd, StopSendsStopToEveryHandshakenPhoneAndClosesAll) {
    const auto anna = pairPhone(store, "Anna");
    const auto ben = pairPhone(store, "Ben");
    const auto port = startServer();
    TestPhone annaPhone("Anna"), benPhone("Ben"), greeted("Greeted"), raw;
    // Connected first, so the server has accepted it once the others are through.
    ASSERT_TRUE(raw.connectTcp(port));
    ASSERT_TRUE(annaPhone.connect(port) && annaPhone.authenticate(anna)) << annaPhone.failure;
    ASSERT_TRUE(benPhone.connect(port) && benPhone.authenticate(ben)) << benPhone.failure;
    ASSERT_TRUE(greeted.connect(port) && greeted.greet()) << greeted.failure;
    // Two and not three, because the phone that has only greeted isn't a listener.
    ASSERT_TRUE(waitUntil([&] { return server->stats().listeners.size() == 2; }));

    server->stop();
    // Checked without polling: stop() has to leave the server idle by the time it returns.
    EXPECT_EQ(server->stats().state, server::ServerState::idle);
    // The phone that has only greeted gets a Stop as well, since its TLS connection can carry one.
    // The raw socket has none and is just closed.
    for (TestPhone* phone : {&annaPhone, &benPhone, &greeted}) {
        const auto stop = phone->expect(MessageType::Stop);
        ASSERT_TRUE(stop) << phone->failure;
        EXPECT_EQ(protocol::decodeStop(stop->payload)->reason, protocol::StopReason::ServerStopping);
        EXPECT_TRUE(phone->waitClosed());
    }
    EXPECT_TRUE(raw.waitClosed());
    // The raw socket never gave a name and is logged as "connection". One line each means that no
    // connection is closed twice.
    for (const char* who : {"\"Anna\"", "\"Ben\"", "\"Greeted\"", "connection"})
        EXPECT_EQ(logs.count(std::string("closing ") + who + ": server stopped"), 1u) << logs.joined();

    // Nobody listens any more.
    TestPhone late;
    EXPECT_FALSE(late.connectTcp(port));
}

TEST_F(ServerEndToEnd, ServerEndsItsConnectionsEvenWhenAPhoneKeepsItsSideOpen) {
    // After Stop the server half-closes and waits for the phone to close; a phone that never
    // does is closed by the server's grace timer, also when the server is destroyed meanwhile.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "server destroyed" : "server stopped");
        const auto port = startServer();
        TestPhone phone("Stubborn");
        ASSERT_TRUE(phone.connect(port) && phone.greet()) << phone.failure;
        if (destroy) server.reset();
        else server->stop();
        // Has to arrive in both rounds, so destroying the server must not cut off what is still
        // being sent.
        ASSERT_TRUE(phone.expect(MessageType::Stop)) << phone.failure;
        EXPECT_TRUE(phone.waitClosed());         // the server's side is shut down...
        // After a half-close the phone's writes still go through. A write that is refused is
        // therefore what shows that the whole connection is gone.
        EXPECT_TRUE(phone.writeUntilRefused());  // ...and then closed for good
    }
    EXPECT_EQ(logs.count("closing \"Stubborn\": server stopped"), 2u) << logs.joined();
}

TEST_F(ServerEndToEnd, ShortHandshakeLimitClosesConnectionsThatNeverAuthenticate) {
    auto c = config();
    c.handshakeTimeoutMs = 300;
    const auto port = startServer(std::move(c));
    // One stalls before TLS and the other after it without sending a Hello. The same limit of 300
    // ms has to end both.
    TestPhone raw, tlsOnly;
    ASSERT_TRUE(raw.connectTcp(port));
    ASSERT_TRUE(tlsOnly.connect(port)) << tlsOnly.failure;
    EXPECT_TRUE(raw.waitClosed());
    EXPECT_TRUE(tlsOnly.waitClosed());
    EXPECT_EQ(logs.count("closing connection: handshake/authentication timed out"), 2u) << logs.joined();
}

TEST_F(ServerEndToEnd, ShortReceiverLimitClosesASilentPhoneButNotOneThatAnswersPings) {
    const auto quiet = pairPhone(store, "Quiet");
    const auto chatty = pairPhone(store, "Chatty");
    auto c = config();
    // With a Ping every 50 ms, about six fall within the limit of 300 ms, so a phone that answers
    // them has room for a few late ones.
    c.receiverTimeoutMs = 300;
    c.pingIntervalMs = 50;
    const auto port = startServer(std::move(c));
    TestPhone quietPhone("Quiet"), chattyPhone("Chatty");
    // Quiet comes first: Chatty must not stay silent through another phone's handshake, which on a
    // loaded machine can take longer than the limit.
    ASSERT_TRUE(quietPhone.connect(port) && quietPhone.authenticate(quiet)) << quietPhone.failure;
    ASSERT_TRUE(chattyPhone.connect(port) && chattyPhone.authenticate(chatty)) << chattyPhone.failure;

    // Chatty answers every Ping, from its first until well after Quiet has been closed.
    const auto answerPing = [&] {
        // If no Ping arrives or it can't be decoded, value is empty and the lambda returns false.
        // Otherwise the Pong returns the same value.
        const auto ping = chattyPhone.expect(MessageType::Ping);
        const auto value = ping ? protocol::decodePingPong(ping->payload) : std::nullopt;
        return value && chattyPhone.sendMessage([&](auto& out) { protocol::encodePong(out, *value); });
    };
    const auto closedQuiet = [&] { return logs.count("closing \"Quiet\": receiver timed out") == 1; };
    // Waiting on the log alone would leave Chatty silent and get it closed as well, so the wait
    // consists of answering Pings. At one every 50 ms, 400 rounds put an end to it after about 20
    // s.
    for (int i = 0; i < 400 && !closedQuiet(); ++i) ASSERT_TRUE(answerPing()) << chattyPhone.failure;
    ASSERT_TRUE(closedQuiet()) << logs.joined();
    EXPECT_TRUE(quietPhone.waitClosed());
    // Twelve Pings at 50 ms are 600 ms, twice the limit, so a connection whose answers didn't
    // count would have been closed by now.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(answerPing()) << chattyPhone.failure;  // > 600 ms
    EXPECT_EQ(logs.count("closing \"Chatty\""), 0u) << logs.joined();
    const auto stats = server->stats();
    ASSERT_EQ(stats.listeners.size(), 1u);
    EXPECT_GE(stats.listeners[0].rttMs, 0.0);
}

TEST_F(ServerEndToEnd, PortInUseIsRetriedThenAnotherPortIsUsed) {
    // Hold a port the way another program would.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in the address is still 0, so the system picks a free one, and getsockname reads
    // back which it was. A fixed number could already be taken on the machine that runs the test.
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t held = ntohs(address.sin_port);

    auto c = config();
    c.port = held;
    // The holder stays open until this returns. If it were closed earlier, a retry could get the
    // port after all and the server would never move to another.
    const auto port = startServer(std::move(c));
    ::close(holder);

    ASSERT_NE(port, 0) << logs.joined();
    EXPECT_NE(port, held);
    // The change of port is reported once, after the retries have run out, and not with each
    // failed try.
    EXPECT_EQ(logs.count("port " + std::to_string(held) + " is in use; using another"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("listener failed: "), 13u) << logs.joined();  // the first try and 12 retries
    EXPECT_TRUE(logs.waitFor("listening on port " + std::to_string(port)));
    EXPECT_EQ(server->stats().state, server::ServerState::listening);

    TestPhone phone;
    // Connects for real, so the port that startServer returned is shown to be the one the server
    // listens on.
    ASSERT_TRUE(phone.connect(port)) << phone.failure;
    EXPECT_TRUE(phone.greet()) << phone.failure;
}

}  // namespace
}  // namespace tidewarden::test
