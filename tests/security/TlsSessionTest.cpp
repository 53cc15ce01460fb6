// Our client and server sessions against each other in memory: handshake, data both ways in any
// split, record boundaries, and the failure texts.
#include "security/Crypto.h"
#include "security/TlsContext.h"
#include "security/TlsSession.h"

#include "tests/security/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

using namespace tidewarden;
using tidewarden::testing::MemoryLink;
using tidewarden::testing::testIdentity;

namespace {

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

bool isLibraryError(const std::string& error, const std::string& step) {
    return std::regex_match(error, std::regex(step + R"( failed \(-0x[0-9A-F]{4,}\))"));
}

class TlsSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        serverContext = security::TlsContext::server(testIdentity(), &error);
        ASSERT_TRUE(serverContext) << error;
        clientContext = security::TlsContext::client(&error);
        ASSERT_TRUE(clientContext) << error;
        EXPECT_TRUE(serverContext->isServer());
        EXPECT_FALSE(clientContext->isServer());
        client = std::make_unique<security::TlsSession>(clientContext);
        server = std::make_unique<security::TlsSession>(serverContext);
        ASSERT_FALSE(client->failed()) << client->error();
        ASSERT_FALSE(server->failed()) << server->error();
    }

    void handshake() {
        ASSERT_TRUE(client->startHandshake()) << client->error();
        MemoryLink link{*client, *server};
        ASSERT_TRUE(link.pump()) << client->error() << " / " << server->error();
        ASSERT_TRUE(client->handshakeComplete());
        ASSERT_TRUE(server->handshakeComplete());
    }

    // Everything the client has sent so far, as bytes on the wire.
    std::vector<std::uint8_t> clientWire() {
        std::vector<std::uint8_t> wire;
        client->takeOutgoing(wire);
        return wire;
    }

    std::shared_ptr<security::TlsContext> serverContext, clientContext;
    std::unique_ptr<security::TlsSession> client, server;
};

}  // namespace

TEST_F(TlsSessionTest, HandshakeAndPeerFingerprint) {
    EXPECT_FALSE(client->handshakeComplete());
    handshake();
    const auto fp = client->peerFingerprint();
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(*fp, testIdentity().fingerprint);
    EXPECT_FALSE(server->peerFingerprint().has_value());  // phones present no certificate
    EXPECT_EQ(client->error(), "");
    EXPECT_EQ(server->error(), "");
}

TEST_F(TlsSessionTest, SendBeforeHandshakeIsRefusedWithoutError) {
    const auto data = text("too early");
    EXPECT_FALSE(server->send(data.data(), data.size()));
    EXPECT_FALSE(client->send(data.data(), data.size()));
    EXPECT_FALSE(server->failed());
    EXPECT_EQ(server->error(), "");
    handshake();  // the session is still usable
}

TEST_F(TlsSessionTest, TwoRecordsInOneReceiveAndHalfARecord) {
    handshake();
    const auto first = text("first frame"), second = text("second frame");
    ASSERT_TRUE(client->send(first.data(), first.size()));
    ASSERT_TRUE(client->send(second.data(), second.size()));
    const auto wire = clientWire();
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(server->receive(wire.data(), wire.size(), plain));
    EXPECT_EQ(plain, text("first framesecond frame"));

    ASSERT_TRUE(client->send(first.data(), first.size()));
    const auto next = clientWire();
    plain.clear();
    const std::size_t half = next.size() / 2;
    EXPECT_TRUE(server->receive(next.data(), half, plain));
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(server->receive(next.data() + half, next.size() - half, plain));
    EXPECT_EQ(plain, first);
}

TEST_F(TlsSessionTest, LargeTransfersInRandomSplits) {
    handshake();
    std::mt19937 random(7);
    std::vector<std::uint8_t> upstream(300000), downstream(500000);
    for (auto& b : upstream) b = static_cast<std::uint8_t>(random());
    for (auto& b : downstream) b = static_cast<std::uint8_t>(random());

    // Sent in pieces of random size, delivered in pieces of unrelated random size.
    const auto transfer = [&](security::TlsSession& from, security::TlsSession& to,
                              const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> wire, received;
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + random() % 40000);
            EXPECT_TRUE(from.send(data.data() + at, n));
            at += n;
        }
        from.takeOutgoing(wire);
        EXPECT_FALSE(from.hasOutgoing());
        for (std::size_t at = 0; at < wire.size();) {
            const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + random() % 9000);
            EXPECT_TRUE(to.receive(wire.data() + at, n, received)) << to.error();
            at += n;
        }
        return received;
    };
    EXPECT_EQ(transfer(*client, *server, upstream), upstream);
    EXPECT_EQ(transfer(*server, *client, downstream), downstream);
}

TEST_F(TlsSessionTest, TakeOutgoingEmptiesTheBuffer) {
    ASSERT_TRUE(client->startHandshake());
    EXPECT_TRUE(client->hasOutgoing());  // the client hello
    std::vector<std::uint8_t> out = text("kept");
    client->takeOutgoing(out);
    EXPECT_GT(out.size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), text("kept"));  // appended
    EXPECT_FALSE(client->hasOutgoing());
    const std::size_t size = out.size();
    client->takeOutgoing(out);
    EXPECT_EQ(out.size(), size);
}

TEST_F(TlsSessionTest, GarbageFailsTheHandshakeForGood) {
    const auto junk = text("GET / HTTP/1.1\r\nHost: example\r\n\r\n");
    std::vector<std::uint8_t> plain;
    EXPECT_FALSE(server->receive(junk.data(), junk.size(), plain));
    EXPECT_TRUE(server->failed());
    EXPECT_TRUE(isLibraryError(server->error(), "TLS handshake")) << server->error();
    const std::string first = server->error();
    EXPECT_FALSE(server->receive(junk.data(), junk.size(), plain));
    EXPECT_FALSE(server->drive(&plain));
    EXPECT_FALSE(server->send(junk.data(), junk.size()));
    EXPECT_EQ(server->error(), first);
    EXPECT_TRUE(plain.empty());
}

TEST_F(TlsSessionTest, TamperedRecordFailsTheRead) {
    handshake();
    const auto data = text("authentic");
    ASSERT_TRUE(client->send(data.data(), data.size()));
    auto wire = clientWire();
    wire[wire.size() - 3] ^= 0x40;  // inside the authentication tag
    std::vector<std::uint8_t> plain;
    EXPECT_FALSE(server->receive(wire.data(), wire.size(), plain));
    EXPECT_TRUE(isLibraryError(server->error(), "TLS read")) << server->error();
    EXPECT_TRUE(plain.empty());
    EXPECT_FALSE(server->send(data.data(), data.size()));
}

TEST(TlsContext, DamagedIdentityIsRefusedWithTheStep) {
    struct Case {
        std::string keyPem, certPem, step;
    };
    const auto& good = testIdentity();
    std::string brokenKey = good.keyPem;
    brokenKey[brokenKey.size() / 2] = brokenKey[brokenKey.size() / 2] == 'A' ? 'B' : 'A';
    const std::vector<Case> cases = {
        {"", good.certPem, "loading the key"},
        {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", good.certPem, "loading the key"},
        {brokenKey, good.certPem, "loading the key"},
        {good.keyPem, "", "loading the certificate"},
        {good.keyPem, "garbage", "loading the certificate"},
    };
    for (const Case& c : cases) {
        security::Identity identity = good;
        identity.keyPem = c.keyPem;
        identity.certPem = c.certPem;
        std::string error;
        EXPECT_EQ(security::TlsContext::server(identity, &error), nullptr) << c.step;
        EXPECT_TRUE(isLibraryError(error, c.step)) << error;
    }
}

TEST(TlsContext, ContextOutlivesItsOwnerWhileSessionsRemain) {
    std::string error;
    auto context = security::TlsContext::server(testIdentity(), &error);
    ASSERT_TRUE(context) << error;
    auto clientContext = security::TlsContext::client();
    auto session = std::make_unique<security::TlsSession>(context);
    security::TlsSession client(clientContext);
    context.reset();
    clientContext.reset();
    ASSERT_TRUE(client.startHandshake());
    MemoryLink link{client, *session};
    EXPECT_TRUE(link.pump());
    EXPECT_TRUE(session->handshakeComplete());
}

TEST(TlsSession, NullContextIsASetupFailure) {
    security::TlsSession session(nullptr);
    EXPECT_TRUE(session.failed());
    EXPECT_EQ(session.error().rfind("TLS session setup failed", 0), 0u) << session.error();
    EXPECT_FALSE(session.startHandshake());
}

TEST(TlsSession, SessionsOnManyThreads) {
    // Handshakes and transfers on several threads at once: each session stays on its thread, the
    // crypto library is entered one call at a time.
    std::string error;
    auto serverContext = security::TlsContext::server(testIdentity(), &error);
    ASSERT_TRUE(serverContext) << error;
    auto clientContext = security::TlsContext::client();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            security::TlsSession client(clientContext), server(serverContext);
            MemoryLink link{client, server};
            if (!client.startHandshake() || !link.pump() || !server.handshakeComplete()) return;
            const auto data = text("from this thread");
            for (int i = 0; i < 20; ++i)
                if (!server.send(data.data(), data.size()) || !link.pump()) return;
            if (link.toClient.size() == 20 * data.size()) ++good;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 4);
}
