// Pairing end to end: the invitation, pairing by QR token and by six-digit code with approval,
// every rejection, and forgetting a phone, with test phones on 127.0.0.1.

#include "base/LocalAddress.h"
#include "net/protocol/PairingLink.h"
#include "net/server/StreamServer.h"
#include "net/server/StreamServerImpl.h"
#include "security/Crypto.h"
#include "security/Encoding.h"
#include "tests/net/server/ClockedServerFixture.h"

#include <atomic>

namespace tidewarden::server {
// The server's implementation, for a test that runs work on its queue.
struct StreamServerTestAccess {
    // Returns shared ownership, so a lambda that captures the result keeps the implementation
    // alive for as long as its work is queued or running.
    static std::shared_ptr<StreamServerImpl> impl(StreamServer& server) { return server.impl; }
};
}  // namespace tidewarden::server

namespace tidewarden::test {
namespace {

using protocol::MessageType;
using protocol::PairMethod;
using protocol::PairRejectReason;

// Common steps for the pairing tests: open the window, send one request, then check for one of the
// two outcomes. A server follows advanceClock() when it is started with the config() inherited
// here, which installs the movable clock.
class Pairing : public ClockedServerFixture {
protected:
    // Waits until the statistics show the window as open, so a test can read the code or the link
    // from them as soon as this returns. Callers assert that the port isn't 0 before they use it.
    std::uint16_t startAndOpen() {
        const auto port = startServer(config());
        server->openPairing();
        waitUntil([&] { return server->stats().invite.open; });
        return port;
    }

    // Connects, greets and sends a PairRequest.
    static bool request(TestPhone& phone, std::uint16_t port, std::uint8_t method, const std::string& secret,
                        const std::array<std::uint8_t, 16>& deviceId, const std::string& name = {}) {
        // The server wants a Hello before anything that pairs, so the greeting has to finish
        // first. The challenge that greet() returns goes unused, because here the secret is the
        // proof and not a MAC.
        if (!phone.connect(port) || !phone.greet()) return false;
        protocol::PairRequest request;
        request.method = method;
        request.deviceId = deviceId;
        // One field carries either proof: the token from the link for QrToken, the six digits for
        // Code.
        request.secret = secret;
        request.name = name;
        // True means only that the request was sent. The server's answer is read afterwards, by
        // expectRejected or expectAccepted.
        return phone.sendMessage([&](auto& out) { protocol::encodePairRequest(out, request); });
    }

    // A PairReject with this reason and text, then the close.
    void expectRejected(TestPhone& phone, PairRejectReason reason, const std::string& text) {
        const auto message = phone.expect(MessageType::PairReject);
        // A failed ASSERT leaves this helper but not the test that called it, so the caller
        // carries on with its next statement.
        ASSERT_TRUE(message) << phone.failure;
        const auto reject = protocol::decodePairReject(message->payload);
        ASSERT_TRUE(reject);
        EXPECT_EQ(reject->reason, reason);
        EXPECT_EQ(reject->message, text);
        EXPECT_TRUE(phone.waitClosed()) << phone.failure;
        // Matched from the colon on, so the check holds whatever name the server logs in front of
        // it.
        EXPECT_TRUE(logs.waitFor(": pairing rejected: " + text)) << logs.joined();
    }

    // PairAccept from this computer; the key is in the store under the device id.
    std::optional<PairedPhone> expectAccepted(TestPhone& phone, const std::array<std::uint8_t, 16>& deviceId,
                                              const std::string& name) {
        // A missing or undecodable PairAccept gives nullopt, which callers turn into a failed
        // ASSERT. Wrong contents are reported by EXPECT and the phone is still returned.
        const auto message = phone.expect(MessageType::PairAccept);
        if (!message) return std::nullopt;
        const auto accept = protocol::decodePairAccept(message->payload);
        if (!accept) return std::nullopt;
        EXPECT_EQ(accept->senderId, store.identity().senderId);
        // A second store object on the same path, so the lookup goes by what was saved and not by
        // what the fixture's own store holds in memory.
        security::PairingStore reader(storePath);
        const auto saved = reader.find(deviceId);
        EXPECT_TRUE(saved);
        if (saved) {
            EXPECT_EQ(saved->key, accept->key);
            EXPECT_EQ(saved->name, name);
        }
        // Carries the key as the phone received it, so a test can authenticate a later connection
        // with it.
        return PairedPhone{name, deviceId, accept->key};
    }

    // Sixteen random bytes, so phones made in the same test don't end up sharing an entry in the
    // store, which is looked up by this id.
    static std::array<std::uint8_t, 16> newDeviceId() {
        std::array<std::uint8_t, 16> id{};
        security::randomBytes(id.data(), id.size());
        return id;
    }
};

TEST(PairingLink, PercentEncodesEveryByteButUnreservedOnes) {
    EXPECT_EQ(protocol::percentEncode("Mix A/B"), "Mix%20A%2FB");
    EXPECT_EQ(protocol::percentEncode("a-b.c_d~e09XZ"), "a-b.c_d~e09XZ");
    // The é is two bytes in UTF-8, C3 A9, and each is encoded by itself. The name also contains
    // "&n=", which unescaped would read as another parameter of the pairing link.
    EXPECT_EQ(protocol::percentEncode("Café&n=1?"), "Caf%C3%A9%26n%3D1%3F");
    EXPECT_EQ(protocol::percentEncode(""), "");
}

TEST_F(Pairing, OpeningPublishesTheLinkAndCodeAndClosingWithdrawsThem) {
    auto c = config();
    c.name = "Mix A/B";
    const auto port = startServer(std::move(c));
    ASSERT_NE(port, 0);
    // The sas is there before pairing has been opened. The same value is expected again with the
    // window open and after it closes, so it belongs to the server and not to one invitation.
    ASSERT_TRUE(waitUntil([&] { return !server->stats().invite.sas.empty(); }));
    const auto sas = server->stats().invite.sas;
    EXPECT_FALSE(server->stats().invite.open);

    server->openPairing();
    ASSERT_TRUE(waitUntil([&] { return server->stats().invite.open; }));
    const auto invite = server->stats().invite;
    const auto& identity = store.identity();
    // The store's identity fixes everything before the token, and address, port and name fix
    // everything after it. The link is therefore compared from both ends, and the token between
    // them is checked by its length alone.
    const std::string start = "tidewarden://pair?v=1&id=" + security::toHex(identity.senderId.data(), 16) +
                              "&fp=" + security::base64UrlEncode(identity.fingerprint.data(), 32) + "&t=";
    EXPECT_EQ(invite.uri.rfind(start, 0), 0u) << invite.uri;
    const std::string end = "&h=" + base::localIPv4() + "&p=" + std::to_string(port) + "&n=Mix%20A%2FB";
    // Has to stop the test on failure: with a shorter link the unsigned subtraction below would
    // wrap around and substr would throw.
    ASSERT_GE(invite.uri.size(), end.size());
    EXPECT_EQ(invite.uri.substr(invite.uri.size() - end.size()), end) << invite.uri;
    EXPECT_EQ(tokenOfLink().size(), 16u);
    // An ASSERT because of the log check below: searching a line for an empty code would succeed
    // at position 0, and each line would be reported as leaking it.
    ASSERT_EQ(invite.code.size(), 6u);
    EXPECT_EQ(invite.code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(invite.sas, sas);
    // This test leaves the window at its default length of 300 s. The lower bound allows ten
    // seconds between opening and reading.
    EXPECT_GT(invite.secondsLeft, 290.0);
    EXPECT_LE(invite.secondsLeft, 300.0);
    // Waiting for this line first makes sure the loop below looks at a log that already includes
    // the opening.
    EXPECT_TRUE(logs.waitFor("pairing open"));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(invite.code), std::string::npos) << "the code is a secret: " << line;
    }

    // Opening again renews everything.
    server->openPairing();
    // Identity, address, port and name haven't changed, so a different link means a different
    // token.
    ASSERT_TRUE(waitUntil([&] { return server->stats().invite.uri != invite.uri; }));

    server->closePairing();
    ASSERT_TRUE(waitUntil([&] { return !server->stats().invite.open; }));
    const auto closed = server->stats().invite;
    EXPECT_TRUE(closed.uri.empty());
    EXPECT_TRUE(closed.code.empty());
    EXPECT_EQ(closed.sas, sas);
    EXPECT_TRUE(logs.waitFor("pairing closed"));
}

// Follows one token through its life: it pairs the first phone without approval, is refused to a
// second phone, and the key it earned then authenticates a new connection.
TEST_F(Pairing, QrTokenPairsAtOnceAndWorksOnlyOnce) {
    const auto port = startAndOpen();
    ASSERT_NE(port, 0);
    const auto token = tokenOfLink();
    const auto oldLink = server->stats().invite.uri;
    EXPECT_EQ(server->stats().pairingsCompleted, 0u);
    EXPECT_TRUE(server->stats().pairedPhones.empty());

    TestPhone anna("Anna");
    const auto annaId = newDeviceId();
    // The Hello says "Anna" and the request says "Anna's iPhone". The store, the log and the
    // statistics are all expected to show the name from the request.
    ASSERT_TRUE(request(anna, port, PairMethod::QrToken, token, annaId, "Anna's iPhone")) << anna.failure;
    const auto paired = expectAccepted(anna, annaId, "Anna's iPhone");
    ASSERT_TRUE(paired) << anna.failure;
    // The bytes CA BC are U+02BC, a letter that looks like an apostrophe. The log gets it in place
    // of the ASCII one, while the store and the statistics keep the name as it was sent.
    EXPECT_TRUE(logs.waitFor("paired \"Anna\xca\xbcs iPhone\""));
    EXPECT_TRUE(logs.waitFor("\"Anna\xca\xbcs iPhone\" connected (newly paired)"));
    // The window learns of the pairing from the statistics, never from the file.
    const auto stats = server->stats();
    // Read once, without polling, so the numbers have to be up to date by the time the connection
    // has been logged.
    EXPECT_EQ(stats.pairingsCompleted, 1u);
    EXPECT_EQ(stats.lastPairedName, "Anna's iPhone");
    ASSERT_EQ(stats.pairedPhones.size(), 1u);
    EXPECT_EQ(stats.pairedPhones[0].id, annaId);
    EXPECT_EQ(stats.pairedPhones[0].name, "Anna's iPhone");
    // No AuthOk follows: the phone may start listening straight away.
    ASSERT_TRUE(anna.sendMessage([](auto& out) { protocol::encodeStart(out, {0, 0}); }));
    EXPECT_TRUE(anna.expect(MessageType::StreamFormat)) << anna.failure;
    // Using the token replaces the invitation but leaves the window open, so another phone can
    // pair with the new link.
    EXPECT_NE(server->stats().invite.uri, oldLink);
    EXPECT_TRUE(server->stats().invite.open);

    TestPhone ben("Ben");
    ASSERT_TRUE(request(ben, port, PairMethod::QrToken, token, newDeviceId())) << ben.failure;
    expectRejected(ben, PairRejectReason::Invalid, "That QR code is no longer valid.");
    TestPhone shortToken("Short");
    // This is the current token, cut from 16 characters to 15. A prefix must not match, and it
    // gets the same answer as a spent token.
    ASSERT_TRUE(request(shortToken, port, PairMethod::QrToken, tokenOfLink().substr(0, 15), newDeviceId()));
    expectRejected(shortToken, PairRejectReason::Invalid, "That QR code is no longer valid.");

    // Later connections prove themselves with the key.
    anna.disconnect();
    TestPhone again("Anna's iPhone");
    ASSERT_TRUE(again.connect(port) && again.authenticate(*paired)) << again.failure;
}

TEST_F(Pairing, CodeWaitsForApprovalEvenAfterPairingCloses) {
    const auto port = startAndOpen();
    ASSERT_NE(port, 0);
    const auto code = server->stats().invite.code;

    TestPhone ben("Ben");
    const auto benId = newDeviceId();
    // The request carries no name, so the "Ben" expected below comes from the phone's Hello.
    ASSERT_TRUE(request(ben, port, PairMethod::Code, code, benId)) << ben.failure;
    ASSERT_TRUE(ben.expect(MessageType::PairPending)) << ben.failure;
    EXPECT_TRUE(logs.waitFor("pairing request from \"Ben\" waiting for approval"));
    ASSERT_TRUE(waitUntil([&] { return server->stats().pending.size() == 1; }));
    const auto pending = server->stats().pending[0];
    EXPECT_EQ(pending.name, "Ben");
    // The code is spent as soon as a request is waiting, before the user has answered it.
    EXPECT_NE(server->stats().invite.code, code);

    // The window closes while Ben waits; an answer for another id changes nothing.
    server->closePairing();
    server->answerPairing(pending.id + 1, true);
    ASSERT_TRUE(waitUntil([&] { return !server->stats().invite.open; }));
    EXPECT_EQ(server->stats().pending.size(), 1u);

    server->answerPairing(pending.id, true);
    ASSERT_TRUE(expectAccepted(ben, benId, "Ben")) << ben.failure;
    ASSERT_TRUE(waitUntil([&] { return server->stats().listeners.size() == 1; }));
    EXPECT_TRUE(server->stats().pending.empty());
    EXPECT_EQ(server->stats().listeners[0].name, "Ben");

    // A phone without a name is listed as "A phone"; declining rejects it.
    server->openPairing();
    // The approval above worked with the window closed, but a new request needs it open.
    ASSERT_TRUE(waitUntil([&] { return server->stats().invite.open; }));
    // Neither the Hello nor the request gives a name here, which is what leads to "A phone".
    TestPhone nameless("");
    ASSERT_TRUE(request(nameless, port, PairMethod::Code, server->stats().invite.code, newDeviceId()))
        << nameless.failure;
    ASSERT_TRUE(nameless.expect(MessageType::PairPending)) << nameless.failure;
    ASSERT_TRUE(waitUntil([&] { return server->stats().pending.size() == 1; }));
    EXPECT_EQ(server->stats().pending[0].name, "A phone");
    server->answerPairing(server->stats().pending[0].id, false);
    expectRejected(nameless, PairRejectReason::Declined, "Declined on the computer.");
    EXPECT_TRUE(waitUntil([&] { return server->stats().pending.empty(); }));
}

TEST_F(Pairing, FiveWrongCodesThenAnyAttemptClosesPairing) {
    const auto port = startAndOpen();
    ASSERT_NE(port, 0);
    const auto code = server->stats().invite.code;
    // The code can be any six digits, so the wrong one is picked to differ from it: 000001 if the
    // code happens to be 000000, otherwise 000000.
    const std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        TestPhone phone("Guess");
        // The last attempt sends the first five digits of the right code, which must count as
        // wrong too. Each attempt comes from a new connection with a new device id, so the limit
        // applies to the pairing window and not to one phone.
        ASSERT_TRUE(request(phone, port, PairMethod::Code, i == 4 ? code.substr(0, 5) : wrong, newDeviceId()));
        expectRejected(phone, PairRejectReason::Invalid, "Wrong code.");
    }
    TestPhone right("Right");
    // The sixth attempt has the right code and is still refused, so the limit takes precedence
    // over the code. This refusal also closes the window, which is why the next phone gets NotOpen
    // for the same code.
    ASSERT_TRUE(request(right, port, PairMethod::Code, code, newDeviceId())) << right.failure;
    expectRejected(right, PairRejectReason::TooManyAttempts, "Too many wrong codes. Open pairing again.");
    EXPECT_FALSE(server->stats().invite.open);
    EXPECT_TRUE(logs.waitFor("pairing closed"));

    TestPhone late("Late");
    ASSERT_TRUE(request(late, port, PairMethod::Code, code, newDeviceId())) << late.failure;
    expectRejected(late, PairRejectReason::NotOpen, "Pairing isn't open on the computer.");
}

TEST_F(Pairing, RequestAfterTheWindowIsRejectedAsExpired) {
    auto c = config();
    c.pairingWindowSeconds = 30.0;
    const auto port = startServer(std::move(c));
    ASSERT_NE(port, 0);
    server->openPairing();
    ASSERT_TRUE(waitUntil([&] { return server->stats().invite.open; }));
    const auto token = tokenOfLink();

    TestPhone phone("Late");
    // Connects and greets before the clock moves, so that the request is the one thing that
    // arrives after the window has ended.
    ASSERT_TRUE(phone.connect(port) && phone.greet()) << phone.failure;
    // Stop the tick (connections stay), so that the request, not the tick, finds the window over.
    auto impl = server::StreamServerTestAccess::impl(*server);
    // runSync returns once the lambda has run on the server's queue, so the tick is off before the
    // clock jumps. In the other order a tick could close pairing first, and the request would meet
    // a closed window instead of an expired one.
    impl->net().runSync([impl] { impl->net().stop(); });
    advanceClock(31s);
    // The clock is now 31 s into a 30 s window. The time left stops at 0 and doesn't become -1.
    EXPECT_EQ(server->stats().invite.secondsLeft, 0.0);
    protocol::PairRequest pair;
    pair.method = PairMethod::QrToken;
    pair.deviceId = newDeviceId();
    pair.secret = token;
    ASSERT_TRUE(phone.sendMessage([&](auto& out) { protocol::encodePairRequest(out, pair); }));
    expectRejected(phone, PairRejectReason::Expired, "The pairing code expired. Open pairing again.");
    EXPECT_TRUE(logs.waitFor("pairing closed"));
    EXPECT_FALSE(server->stats().invite.open);
}

TEST_F(Pairing, TickClosesPairingWhenTheWindowEnds) {
    auto c = config();
    c.pairingWindowSeconds = 30.0;
    ASSERT_NE(startServer(std::move(c)), 0);
    server->openPairing();
    ASSERT_TRUE(waitUntil([&] { return server->stats().invite.open; }));
    // No phone has connected and no request is on its way, so the server has to notice the end of
    // the window by itself.
    advanceClock(31s);
    EXPECT_TRUE(waitUntil([&] { return !server->stats().invite.open; }));
    EXPECT_TRUE(logs.waitFor("pairing closed"));
}

TEST_F(Pairing, ForgottenPhoneIsDisconnectedAndCannotAuthenticateAgain) {
    // Paired before the server starts, so that the list of paired phones in the statistics, which
    // is filled at the start, already contains it.
    const auto anna = pairPhone(store, "Anna");
    const auto port = startServer(config());
    TestPhone phone("Anna");
    ASSERT_TRUE(phone.connect(port) && phone.authenticate(anna)) << phone.failure;
    ASSERT_TRUE(waitUntil([&] { return server->stats().listeners.size() == 1; }));
    EXPECT_EQ(server->stats().pairedPhones.size(), 1u) << "the store is read when the server starts";

    server->forgetDevice(anna.deviceId);
    expectErrorThenClose(phone, protocol::ErrorCode::NotPaired, "This computer forgot this phone.");
    EXPECT_TRUE(logs.waitFor("closing \"Anna\": pairing removed"));
    EXPECT_TRUE(server->pairedDevices().empty());
    EXPECT_TRUE(server->stats().pairedPhones.empty()) << "the list the window shows follows the store";

    TestPhone again("Anna");
    ASSERT_TRUE(again.connect(port)) << again.failure;
    // A forgotten phone still gets a Hello and a challenge. It is turned away when it answers with
    // its old key, and the text differs from the one sent at the moment it was forgotten.
    const auto challenge = again.greet();
    ASSERT_TRUE(challenge) << again.failure;
    ASSERT_TRUE(again.sendAuthResponse(anna, *challenge));
    expectErrorThenClose(again, protocol::ErrorCode::NotPaired, "This phone isn't paired with this computer.");
}

}  // namespace
}  // namespace tidewarden::test
