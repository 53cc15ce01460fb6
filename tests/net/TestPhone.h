#pragma once

// A phone for the server tests, built on our own TLS client context and protocol encoders, over
// a real TCP connection to 127.0.0.1. Blocking, with generous guards so that a broken server
// fails the test instead of hanging it.

#include "net/ProtocolMessages.h"
#include "net/ProtocolParser.h"
#include "security/TlsSession.h"
#include "tests/net/ServerTestSupport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::test {

class TestPhone {
public:
    explicit TestPhone(std::string name = "Test Phone");
    ~TestPhone();
    TestPhone(const TestPhone&) = delete;
    TestPhone& operator=(const TestPhone&) = delete;

    // TCP only (no TLS yet).
    bool connectTcp(std::uint16_t port);
    // TLS 1.3 client handshake over the connected socket.
    bool handshake(std::chrono::milliseconds guard = 10s);
    bool connect(std::uint16_t port) { return connectTcp(port) && handshake(); }
    // Closes the TCP connection from this side.
    void disconnect();

    // Encrypts and writes application bytes (one or more encoded frames) in one TLS send.
    bool sendPlain(const std::vector<std::uint8_t>& bytes);
    template <typename Encode>
    bool sendMessage(Encode&& encode) {
        std::vector<std::uint8_t> bytes;
        encode(bytes);
        return sendPlain(bytes);
    }
    bool sendHello(std::uint8_t role = protocol::Role::phone, std::uint32_t capabilities = 0);

    // The next message from the server: queued ones first, then whatever arrives within the guard.
    std::optional<protocol::Message> next(std::chrono::milliseconds guard = 10s);
    // The next message of the given type, skipping Pings (which are answered) and nothing else.
    std::optional<protocol::Message> expect(protocol::MessageType type, std::chrono::milliseconds guard = 10s);
    // True once the server has closed the connection (end of stream or reset) within the guard.
    // Messages that arrive before the close stay available through next().
    bool waitClosed(std::chrono::milliseconds guard = 10s);

    // Keeps writing single bytes (raw, outside TLS) until the connection refuses them; false if
    // it still accepts them when the guard runs out.
    bool writeUntilRefused(std::chrono::milliseconds guard = 10s);

    // Hello, then the server's Hello and AuthChallenge.
    std::optional<protocol::AuthChallenge> greet();
    // AuthResponse to the challenge with the phone's MAC, optionally with one bit flipped.
    bool sendAuthResponse(const PairedPhone& paired, const protocol::AuthChallenge& challenge, bool flipBit = false);
    // greet(), the AuthResponse, then AuthOk.
    bool authenticate(const PairedPhone& paired);

    // The server's Hello from greet().
    protocol::Hello serverHello;
    // Socket receive buffer in bytes, applied by connectTcp when non-zero: a small one makes a
    // phone that stops reading stall the server's writes quickly.
    int receiveBufferBytes = 0;
    // Why the last step failed, for test messages.
    std::string failure;

private:
    bool readSome(std::chrono::milliseconds guard);  // false on timeout, close or TLS failure
    bool writeAll(const std::vector<std::uint8_t>& bytes);
    bool flushTls();

    std::string name;
    int fd = -1;
    bool closedByServer = false;
    std::shared_ptr<tls::Context> context;
    std::unique_ptr<tls::Session> session;
    protocol::StreamParser parser;
    std::deque<protocol::Message> received;
    std::vector<std::uint8_t> plain;
};

}  // namespace tidewarden::test
