#pragma once

#include "net/ProtocolFraming.h"
#include "net/ProtocolParser.h"
#include "security/Bytes.h"
#include "security/TlsSession.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::cli {

// One blocking TLS 1.3 client connection to a computer, carrying protocol frames. Used from one
// thread. Every wait is bounded by the caller's timeout; failures are results with a sentence in
// error().
class TlsConnection {
public:
    TlsConnection() = default;
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // TCP to an IPv4 address, then the TLS handshake. The certificate is not judged here: the
    // caller compares peerFingerprint() with the link or the pin before sending anything secret.
    bool open(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    std::optional<security::Fingerprint> peerFingerprint() const;

    // Encrypts and writes one or more encoded frames.
    bool send(const std::vector<std::uint8_t>& frames);
    // The next message, waiting at most `timeout`; nullopt on timeout, close or a bad frame
    // (closed() tells a close by the computer apart).
    std::optional<protocol::Message> next(std::chrono::milliseconds timeout);
    bool closed() const { return closed_; }
    void close();

    const std::string& error() const { return error_; }

private:
    bool readSome(std::chrono::milliseconds timeout);
    bool writeAll(const std::vector<std::uint8_t>& bytes);
    bool flushTls();

    int fd_ = -1;
    bool closed_ = false;
    std::shared_ptr<tls::Context> context_;
    std::unique_ptr<tls::Session> session_;
    protocol::StreamParser parser_;
    std::deque<protocol::Message> received_;
    std::vector<std::uint8_t> buffer_, plain_, out_;
    std::string error_;
};

}  // namespace tidewarden::cli
