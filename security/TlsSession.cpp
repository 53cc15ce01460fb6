#include "security/TlsSession.h"

#include "security/Crypto.h"
#include "security/LibraryError.h"
#include "security/TlsContextImpl.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tidewarden::security {

namespace {

// Largest TLS record payload: application data is decrypted in blocks of this size.
constexpr std::size_t kReadBlock = 16384;
// Retries of a write that makes no progress before the session gives up.
constexpr int kMaxIdleWrites = 64;

}  // namespace

struct TlsSession::Impl {
    mbedtls_ssl_context ssl;
    std::vector<std::uint8_t> incoming;  // received, not yet consumed by the library
    std::size_t readOffset = 0;
    std::vector<std::uint8_t> outgoing;  // produced by the library, not yet taken

    Impl() { mbedtls_ssl_init(&ssl); }
    ~Impl() {
        std::lock_guard lock(security::cryptoMutex());
        mbedtls_ssl_free(&ssl);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The library's output: everything is kept until the owner takes it.
    static int sendCallback(void* self, const unsigned char* data, std::size_t count) {
        auto& out = static_cast<Impl*>(self)->outgoing;
        out.insert(out.end(), data, data + count);
        return static_cast<int>(count);
    }

    // The library's input: consumes received bytes in place through the read offset.
    static int receiveCallback(void* self, unsigned char* buffer, std::size_t size) {
        Impl& s = *static_cast<Impl*>(self);
        const std::size_t unread = s.incoming.size() - s.readOffset;
        if (unread == 0) return MBEDTLS_ERR_SSL_WANT_READ;
        const std::size_t n = std::min(size, unread);
        std::memcpy(buffer, s.incoming.data() + s.readOffset, n);
        s.readOffset += n;
        if (s.readOffset == s.incoming.size()) {
            s.incoming.clear();
            s.readOffset = 0;
        }
        return static_cast<int>(n);
    }
};

TlsSession::TlsSession(std::shared_ptr<TlsContext> context)
    : context_(std::move(context)), impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(security::cryptoMutex());
    if (!context_) {
        fail("TLS session setup failed: no context");
        return;
    }
    const int rc = mbedtls_ssl_setup(&impl_->ssl, &context_->impl_->config);
    if (rc != 0) {
        failWith("TLS session setup", rc);
        return;
    }
    // The client pins the server by fingerprint instead of by name; saying so explicitly keeps
    // the library from refusing a verification without a host name.
    if (!context_->impl_->server) (void)mbedtls_ssl_set_hostname(&impl_->ssl, nullptr);
    mbedtls_ssl_set_bio(&impl_->ssl, impl_.get(), &Impl::sendCallback, &Impl::receiveCallback, nullptr);
}

TlsSession::~TlsSession() = default;  // Impl frees the library state under cryptoMutex, then the buffers

void TlsSession::fail(std::string text) {
    failed_ = true;
    error_ = std::move(text);
}

void TlsSession::failWith(const char* step, int code) { fail(security::libraryError(step, code)); }

bool TlsSession::startHandshake() { return drive(nullptr); }

bool TlsSession::receive(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& plaintext) {
    {
        std::lock_guard lock(security::cryptoMutex());
        if (failed_) return false;
        impl_->incoming.insert(impl_->incoming.end(), data, data + count);
    }
    return drive(&plaintext);
}

bool TlsSession::drive(std::vector<std::uint8_t>* plaintext) {
    std::lock_guard lock(security::cryptoMutex());
    if (failed_) return false;
    if (!handshakeDone_.load(std::memory_order_relaxed)) {
        const int rc = mbedtls_ssl_handshake(&impl_->ssl);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
        if (rc != 0) {
            failWith("TLS handshake", rc);
            return false;
        }
        handshakeDone_.store(true, std::memory_order_release);
    }
    if (!plaintext) return true;
    for (;;) {
        const std::size_t old = plaintext->size();
        plaintext->resize(old + kReadBlock);
        const int rc = mbedtls_ssl_read(&impl_->ssl, plaintext->data() + old, kReadBlock);
        plaintext->resize(old + static_cast<std::size_t>(std::max(rc, 0)));
        if (rc > 0) continue;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
        if (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            fail("peer closed the TLS session");
            return false;
        }
        failWith("TLS read", rc);
        return false;
    }
}

bool TlsSession::send(const std::uint8_t* data, std::size_t count) {
    std::lock_guard lock(security::cryptoMutex());
    if (failed_ || !handshakeDone_.load(std::memory_order_relaxed)) return false;
    std::size_t written = 0;
    int idle = 0;  // retries in a row without progress
    while (written < count) {
        const int rc = mbedtls_ssl_write(&impl_->ssl, data + written, count - written);
        if (rc > 0) {
            written += static_cast<std::size_t>(rc);
            idle = 0;
            continue;
        }
        // Writes to memory never block, so WANT_READ / WANT_WRITE clear on a retry. Should they not
        // (the library waiting for input that only a later receive() brings), fail instead of
        // spinning forever with cryptoMutex held.
        const bool retry = rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE;
        if (!retry || ++idle > kMaxIdleWrites) {
            failWith("TLS write", rc);
            return false;
        }
    }
    return true;
}

void TlsSession::takeOutgoing(std::vector<std::uint8_t>& out) {
    std::lock_guard lock(security::cryptoMutex());
    if (out.empty()) out.swap(impl_->outgoing);  // one piece, no copy
    else out.insert(out.end(), impl_->outgoing.begin(), impl_->outgoing.end());
    impl_->outgoing.clear();
}

bool TlsSession::hasOutgoing() const {
    std::lock_guard lock(security::cryptoMutex());
    return !impl_->outgoing.empty();
}

std::optional<security::Fingerprint> TlsSession::peerFingerprint() const {
    std::lock_guard lock(security::cryptoMutex());
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&impl_->ssl);
    if (!peer) return std::nullopt;
    return security::sha256(peer->raw.p, peer->raw.len);
}

}  // namespace tidewarden::security
