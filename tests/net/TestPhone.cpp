/*
 * Plays the phone's side of a connection, with all work done on the calling thread. Outgoing
 * messages are encoded, encrypted by the session and written to the socket by flushTls(). Incoming
 * bytes all pass through readSome(), which decrypts them, sends what TLS wants to answer and
 * queues the parsed messages for next() and expect(). The order is connectTcp(), handshake(), then
 * greet() or authenticate(). Steps that fail return false or nullopt and in most cases leave the
 * reason in failure.
 */
#include "tests/net/TestPhone.h"

#include "security/Crypto.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace tidewarden::test {

TestPhone::TestPhone(std::string phoneName) : name(std::move(phoneName)) {}

TestPhone::~TestPhone() { disconnect(); }

bool TestPhone::connectTcp(std::uint16_t port) {
    disconnect();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = "socket failed";
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connect, because the TCP window scale is agreed during connection setup.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is read before disconnect(), whose close() could overwrite it.
        failure = "connect failed: errno " + std::to_string(errno);
        disconnect();
        return false;
    }
    closedByServer = false;
    return true;
}

void TestPhone::disconnect() {
    if (fd >= 0) ::close(fd);
    // Resetting the descriptor makes a second call harmless, such as the destructor's after an
    // explicit disconnect().
    fd = -1;
}

bool TestPhone::handshake(std::chrono::milliseconds guard) {
    std::string error;
    context = tls::Context::client(&error);
    if (!context) {
        failure = "client context: " + error;
        return false;
    }
    session = std::make_unique<tls::Session>(context);
    // The session only produces bytes; flushTls() puts the opening handshake message on the wire.
    if (!session->startHandshake() || !flushTls()) {
        failure = "TLS start: " + session->error();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!session->handshakeComplete()) {
        // Each read gets only the time left, so many small reads together cannot stretch the
        // guard.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(left)) {
            if (failure.empty()) failure = "TLS handshake did not complete";
            return false;
        }
    }
    return true;
}

bool TestPhone::writeAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would kill the test process.
        const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            failure = "send failed: errno " + std::to_string(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TestPhone::flushTls() {
    std::vector<std::uint8_t> out;
    session->takeOutgoing(out);
    return out.empty() || writeAll(out);
}

bool TestPhone::sendPlain(const std::vector<std::uint8_t>& bytes) {
    if (!session || !session->send(bytes.data(), bytes.size())) {
        failure = "TLS send failed";
        return false;
    }
    return flushTls();
}

bool TestPhone::readSome(std::chrono::milliseconds guard) {
    if (fd < 0 || closedByServer) return false;
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait without limit; the callers give up first when no
    // time is left.
    const int ready = ::poll(&p, 1, static_cast<int>(guard.count()));
    if (ready <= 0) {
        failure = "nothing arrived in time";
        return false;
    }
    std::vector<std::uint8_t> buffer(65536);
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // End of stream (0) and errors such as a reset (-1) both count as closed, and later calls
    // return at once.
    if (n <= 0) {
        closedByServer = true;
        failure = "connection closed by the server";
        return false;
    }
    if (!session) return true;  // raw TCP: bytes are ignored
    // Without this, a read that yields no application bytes would feed the previous ones to the
    // parser again.
    plain.clear();
    if (!session->receive(buffer.data(), static_cast<std::size_t>(n), plain)) {
        failure = "TLS: " + session->error();
        return false;
    }
    // Received bytes can call for an answer, above all during the handshake, which moves on only
    // if it is sent here.
    if (!flushTls()) return false;
    if (!plain.empty()) {
        const bool ok = parser.feed(plain);
        while (auto message = parser.next()) received.push_back(std::move(*message));
        // Checked after the queue is filled, so messages completed ahead of a bad frame are still
        // delivered.
        if (!ok) {
            failure = std::string("bad frame from the server: ") + protocol::toString(parser.error());
            return false;
        }
    }
    return true;
}

std::optional<protocol::Message> TestPhone::next(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    // A read may bring only part of a message, or TLS traffic without any, so this reads until
    // something is queued.
    while (received.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(left)) return std::nullopt;
    }
    auto message = std::move(received.front());
    received.pop_front();
    return message;
}

std::optional<protocol::Message> TestPhone::expect(protocol::MessageType type, std::chrono::milliseconds guard) {
    for (;;) {
        // The guard starts anew for each message, so answered Pings lengthen the total wait.
        auto message = next(guard);
        if (!message) return std::nullopt;
        if (message->type == type) return message;
        if (message->type == protocol::MessageType::Ping) {
            const auto value = protocol::decodePingPong(message->payload);
            if (value) sendMessage([&](auto& out) { protocol::encodePong(out, *value); });
            continue;
        }
        // The unexpected message has already left the queue and is dropped; only its type
        // survives, in failure.
        failure = "expected message type " + std::to_string(static_cast<int>(type)) + ", got " +
                  std::to_string(static_cast<int>(message->type));
        return std::nullopt;
    }
}

bool TestPhone::waitClosed(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!closedByServer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A failed read is fine if it was the close itself; a timeout or a TLS or parser error
        // ends the wait with false.
        if (!readSome(left) && !closedByServer) return false;
    }
    return true;
}

bool TestPhone::writeUntilRefused(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::uint8_t byte = 0;
        // The first write after the peer has closed usually still succeeds and draws a reset; a
        // later one then fails. The pause gives that reset time to arrive.
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool TestPhone::sendHello(std::uint8_t role, std::uint32_t capabilities) {
    return sendMessage([&](auto& out) { protocol::encodeHello(out, {role, capabilities, name}); });
}

std::optional<protocol::AuthChallenge> TestPhone::greet() {
    if (!sendHello()) return std::nullopt;
    // The server's Hello must come before its AuthChallenge: expect() skips nothing but Pings, so
    // the reverse order fails here.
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
    // The MAC is keyed with the pairing key and takes in the challenge's sender id and nonce, so
    // it answers this challenge only.
    response.mac = security::authMac(paired.key, challenge.senderId, challenge.nonce, paired.deviceId);
    // XOR with 0x10 always changes the byte, so the response stays well formed and names a known
    // device but carries a wrong MAC.
    if (flipBit) response.mac[7] ^= 0x10;
    return sendMessage([&](auto& out) { protocol::encodeAuthResponse(out, response); });
}

bool TestPhone::authenticate(const PairedPhone& paired) {
    const auto challenge = greet();
    // Stops at the first step that fails, so no response is sent without a decoded challenge.
    return challenge && sendAuthResponse(paired, *challenge) && expect(protocol::MessageType::AuthOk).has_value();
}

}  // namespace tidewarden::test
