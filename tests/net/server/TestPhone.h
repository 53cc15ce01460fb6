#pragma once

// A phone for the server tests, on the core library's phone-side connection (our own TLS client
// context and protocol encoders) over a real TCP connection to 127.0.0.1. Every wait has a guard,
// so that a broken server fails the test instead of hanging it.

#include "net/client/TlsClientConnection.h"
#include "net/protocol/ProtocolMessages.h"
#include "tests/support/ServerTestSupport.h"

#include <chrono>
#include <cstdint>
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
    // TLS 1.3 suites the phone offers (security::tlsSuite values), applied by handshake; empty: all.
    std::vector<int> cipherSuites;
    // Why the last step failed, for test messages.
    std::string failure;

private:
    bool failed();  // copies the connection's sentence into `failure`

    std::string name;
    std::unique_ptr<client::TlsClientConnection> connection;
};

}  // namespace tidewarden::test
