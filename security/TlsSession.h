#pragma once

#include "security/Bytes.h"
#include "security/TlsContext.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::security {

// One TLS connection over memory buffers: the owner feeds bytes from the network with receive()
// and writes what takeOutgoing() hands back. Used from one thread at a time (the server's queue);
// every call into the crypto library holds cryptoMutex.
//
// Owner's loop: receive(chunk, plaintext) -> false means close the connection (error() says why);
// otherwise takeOutgoing() and write it, then hand `plaintext` to the stream parser. Once
// handshakeComplete(), send() encrypts; after every successful send, takeOutgoing() and write.
// A failed session stays failed.
class TlsSession {
public:
    // A setup failure is recorded in the session (failed, error text), not thrown.
    explicit TlsSession(std::shared_ptr<TlsContext> context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Advances the handshake as far as possible without application data (a client starts with
    // this; a server waits for the client's first flight through receive()).
    bool startHandshake();
    // Appends network bytes, then drive(&plaintext): decrypted application bytes are appended.
    bool receive(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& plaintext);
    // Runs the handshake, then (with a plaintext vector) decrypts everything available. False once
    // the session has failed.
    bool drive(std::vector<std::uint8_t>* plaintext);
    // Encrypts application bytes into the outgoing buffer. False before the handshake is complete
    // (no error text) or on a write error (session failed).
    bool send(const std::uint8_t* data, std::size_t count);
    // Appends every pending outgoing byte to `out` and empties the outgoing buffer.
    void takeOutgoing(std::vector<std::uint8_t>& out);
    bool hasOutgoing() const;

    bool handshakeComplete() const { return handshakeDone_.load(std::memory_order_acquire); }
    bool failed() const { return failed_; }
    // Why the session failed ("TLS handshake failed (-0x7780)", "peer closed the TLS session").
    const std::string& error() const { return error_; }

    // SHA-256 of the DER certificate the peer presented; empty when it presented none (always on
    // a server session, whose clients send no certificate).
    std::optional<security::Fingerprint> peerFingerprint() const;

private:
    struct Impl;
    void fail(std::string text);
    void failWith(const char* step, int code);

    std::shared_ptr<TlsContext> context_;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> handshakeDone_{false};
    bool failed_ = false;
    std::string error_;
};

}  // namespace tidewarden::security
