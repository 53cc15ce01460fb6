#pragma once

#include "net/client/ClientSocket.h"
#include "net/protocol/ProtocolFraming.h"
#include "net/protocol/ProtocolParser.h"
#include "security/Bytes.h"
#include "security/TlsSession.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::client {

// The phone's side of one connection: TCP to the computer, the TLS 1.3 client handshake, then
// protocol frames both ways. Used from one thread (the command-line receiver's, or a test's).
// Nothing waits without a limit: a read ends at the caller's timeout, a write at the configured
// write limit, after which a computer that stopped reading is given up. Failures are results,
// with one sentence in error().
class TlsClientConnection {
public:
    struct Options {
        // How long one send may wait for the computer to take its bytes.
        std::chrono::milliseconds writeLimit{5000};
        // SO_RCVBUF when above 0: a small one makes a connection that stops reading stall its
        // sender quickly.
        int receiveBufferBytes = 0;
        // TLS 1.3 suites to offer (security::tlsSuite), in order of preference; empty: the library's own.
        std::vector<int> cipherSuites;
        // Asked while any wait lasts (may be null): once it says yes, the wait ends early and the
        // step fails, so a person stopping the program never waits for a limit to run out.
        bool (*stopRequested)() = nullptr;
    };

    // Why the connection can no longer be used.
    enum class End {
        none,      // still open
        closed,    // the computer ended it (end of stream, reset or TLS close notification)
        stalled,   // the computer took nothing within the write limit
        badFrame,  // the computer sent a frame header that is not the protocol's
        failed,    // TLS or socket failure
    };

    TlsClientConnection() = default;
    explicit TlsClientConnection(Options options) : options_(std::move(options)), socket_(options_.stopRequested) {}
    ~TlsClientConnection() = default;
    TlsClientConnection(const TlsClientConnection&) = delete;
    TlsClientConnection& operator=(const TlsClientConnection&) = delete;

    // connectTcp() and handshake() within one limit. The certificate is not judged here: the
    // caller compares peerFingerprint() with the one it expects before sending anything secret.
    bool open(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    // TCP only; bytes that arrive before handshake() are read and dropped.
    bool connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    bool handshake(std::chrono::milliseconds timeout);
    std::optional<security::Fingerprint> peerFingerprint() const;

    // Encrypts and writes one or more encoded frames.
    bool send(const std::uint8_t* data, std::size_t size);
    bool send(const std::vector<std::uint8_t>& frames) { return send(frames.data(), frames.size()); }
    // The next message: queued ones first (also those that came before the end), then whatever
    // arrives within `timeout`. nullopt on timeout or once the connection has ended (end() says
    // which).
    std::optional<protocol::Message> next(std::chrono::milliseconds timeout);
    // True once the computer has ended the connection within `timeout`; messages that arrive
    // before stay available through next().
    bool waitClosed(std::chrono::milliseconds timeout);
    // One raw byte outside TLS, for tests of the computer's guards; false once refused.
    bool sendRawByte(std::uint8_t byte) { return socket_.sendByte(byte); }
    void close() { socket_.close(); }

    End end() const { return end_; }
    bool closed() const { return end_ == End::closed; }
    // Ended by anything but the computer closing it.
    bool broken() const { return end_ != End::none && end_ != End::closed; }
    const std::string& error() const { return error_; }

private:
    bool readSome(std::chrono::milliseconds timeout);
    bool flushTls();
    bool finish(End end, std::string sentence);

    Options options_;
    ClientSocket socket_;
    End end_ = End::none;
    std::shared_ptr<security::TlsContext> context_;
    std::unique_ptr<security::TlsSession> session_;
    protocol::StreamParser parser_;
    std::deque<protocol::Message> received_;
    std::vector<std::uint8_t> buffer_, plain_, out_;
    std::string error_;
};

}  // namespace tidewarden::client
