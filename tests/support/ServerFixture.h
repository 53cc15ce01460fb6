#pragma once

// A stream server on 127.0.0.1 with its pairing store in a temporary folder, for the end-to-end
// tests. Not advertised: the mDNS tests set that up themselves.

#include "audio/AudioRing.h"
#include "net/server/StreamServer.h"
#include "security/Encoding.h"
#include "security/PairingStore.h"
#include "tests/support/ServerTestSupport.h"
#include "tests/net/server/TestPhone.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tidewarden::test {

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.loadOrCreate(&error)) << error;
    }
    void TearDown() override { server.reset(); }

    server::ServerConfig config() const {
        server::ServerConfig c;
        c.name = "Test Source";
        c.port = 0;
        c.advertise = false;
        c.storePath = storePath;
        return c;
    }

    // Starts a server and waits until its listener is ready; the bound port, or 0.
    std::uint16_t startServer(server::ServerConfig c) {
        server = std::make_unique<server::StreamServer>(*ring, std::move(c));
        server->setLogHandler(logs.handler());
        if (!server->start()) return 0;
        waitUntil([&] { return server->stats().port != 0; });
        return server->stats().port;
    }
    std::uint16_t startServer() { return startServer(config()); }

    // The token carried by the pairing link on screen (what a phone reads from the QR code).
    std::string tokenOfLink() const {
        const auto uri = server->stats().invite.uri;
        const auto begin = uri.find("&t=") + 3;
        const auto bytes = security::base64UrlDecode(uri.substr(begin, uri.find('&', begin) - begin));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    // The next message is Error with this code and text, and then the server closes.
    static void expectErrorThenClose(TestPhone& phone, protocol::ErrorCode code, const std::string& text) {
        const auto message = phone.expect(protocol::MessageType::Error);
        ASSERT_TRUE(message) << phone.failure;
        const auto error = protocol::decodeError(message->payload);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, code);
        EXPECT_EQ(error->message, text);
        EXPECT_TRUE(phone.waitClosed()) << phone.failure;
    }

    TempDir dir;
    std::string storePath = dir.file("pairing");
    security::PairingStore store{storePath};
    std::unique_ptr<audio::AudioRing> ring = std::make_unique<audio::AudioRing>();
    LogCollector logs;
    std::unique_ptr<server::StreamServer> server;
};

}  // namespace tidewarden::test
