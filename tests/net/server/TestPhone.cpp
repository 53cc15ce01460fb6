/*
 * Drives one phone's side of a session with the server under test, from TCP connect through TLS to
 * the authentication messages. Encoded messages leave through sendPlain(), and replies come back
 * through next(), which expect() filters by type. Steps report failure by returning false or an
 * empty optional, usually leaving the reason in `failure`. A test connects and completes the TLS
 * handshake before it exchanges messages, and greet() must come before sendAuthResponse() because
 * the MAC covers the challenge's nonce.
 */
#include "tests/net/server/TestPhone.h"

#include "security/Crypto.h"

#include <thread>
#include <utility>

namespace tidewarden::test {

TestPhone::TestPhone(std::string phoneName) : name(std::move(phoneName)) {}

TestPhone::~TestPhone() { disconnect(); }

// Returns false in every case, so a caller can end with `|| failed()` and record the reason only
// when its step did not succeed.
bool TestPhone::failed() {
    failure = connection ? connection->error() : "not connected";
    return false;
}

bool TestPhone::connectTcp(std::uint16_t port) {
    // The options are read when the new connection is built, so receiveBufferBytes and
    // cipherSuites must be set before this call; later changes wait for the next connectTcp().
    disconnect();
    // Writes get the same guard as reads: a server that stops reading fails the test.
    connection = std::make_unique<client::TlsClientConnection>(
        client::TlsClientConnection::Options{10s, receiveBufferBytes, cipherSuites, nullptr});
    return connection->connectTcp("127.0.0.1", port, 10s) || failed();
}

void TestPhone::disconnect() {
    if (connection) connection->close();
}

bool TestPhone::handshake(std::chrono::milliseconds guard) {
    return (connection && connection->handshake(guard)) || failed();
}

bool TestPhone::sendPlain(const std::vector<std::uint8_t>& bytes) {
    return (connection && connection->send(bytes)) || failed();
}

std::optional<protocol::Message> TestPhone::next(std::chrono::milliseconds guard) {
    if (!connection) return std::nullopt;
    auto message = connection->next(guard);
    if (!message) failed();
    return message;
}

std::optional<protocol::Message> TestPhone::expect(protocol::MessageType type, std::chrono::milliseconds guard) {
    for (;;) {
        // The guard starts afresh for each message, so answered Pings can stretch the whole wait
        // beyond it.
        auto message = next(guard);
        if (!message) return std::nullopt;
        if (message->type == type) return message;
        if (message->type == protocol::MessageType::Ping) {
            const auto value = protocol::decodePingPong(message->payload);
            if (value) sendMessage([&](auto& out) { protocol::encodePong(out, *value); });
            continue;
        }
        // The unexpected message has already been taken from the connection, so a later next()
        // will not return it.
        failure = "expected message type " + std::to_string(static_cast<int>(type)) + ", got " +
                  std::to_string(static_cast<int>(message->type));
        return std::nullopt;
    }
}

bool TestPhone::waitClosed(std::chrono::milliseconds guard) {
    return (connection && connection->waitClosed(guard)) || failed();
}

bool TestPhone::writeUntilRefused(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (connection && std::chrono::steady_clock::now() < deadline) {
        // TCP can accept a write just after the peer closes and refuse only a later one, hence the
        // repeated attempts.
        if (!connection->sendRawByte(0)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool TestPhone::sendHello(std::uint8_t role, std::uint32_t capabilities) {
    return sendMessage([&](auto& out) { protocol::encodeHello(out, {role, capabilities, name}); });
}

std::optional<protocol::AuthChallenge> TestPhone::greet() {
    if (!sendHello()) return std::nullopt;
    const auto hello = expect(protocol::MessageType::Hello);
    if (!hello) return std::nullopt;
    const auto decoded = protocol::decodeHello(hello->payload);
    if (!decoded) {
        failure = "undecodable Hello from the server";
        return std::nullopt;
    }
    serverHello = *decoded;
    const auto challenge = expect(protocol::MessageType::AuthChallenge);
    if (!challenge) return std::nullopt;
    auto decodedChallenge = protocol::decodeAuthChallenge(challenge->payload);
    if (!decodedChallenge) failure = "undecodable AuthChallenge";
    return decodedChallenge;
}

bool TestPhone::sendAuthResponse(const PairedPhone& paired, const protocol::AuthChallenge& challenge, bool flipBit) {
    protocol::AuthResponse response;
    response.deviceId = paired.deviceId;
    response.mac = security::authMac(paired.key, challenge.senderId, challenge.nonce, paired.deviceId);
    // Flips bit 4 of the eighth byte, e.g. 0x00 becomes 0x10; the length and device id stay
    // correct, so only the MAC comparison can tell.
    if (flipBit) response.mac[7] ^= 0x10;
    return sendMessage([&](auto& out) { protocol::encodeAuthResponse(out, response); });
}

bool TestPhone::authenticate(const PairedPhone& paired) {
    const auto challenge = greet();
    return challenge && sendAuthResponse(paired, *challenge) && expect(protocol::MessageType::AuthOk).has_value();
}

}  // namespace tidewarden::test
