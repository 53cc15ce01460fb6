#include "security/TlsContext.h"

#include "security/Crypto.h"
#include "security/LibraryError.h"
#include "security/TlsContextImpl.h"

#include <mutex>

namespace tidewarden::security {

namespace {

// The library keeps the pointer, so the list lives as long as the program.
const char* kAlpn[] = {"tidewarden/1", nullptr};

// Steps shared by both kinds of context: defaults, random source, TLS 1.3 only, ALPN. Caller
// holds cryptoMutex.
bool configureCommon(mbedtls_ssl_config& config, int endpoint, std::string* error) {
    const int rc =
        mbedtls_ssl_config_defaults(&config, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        security::setError(error, security::libraryError("TLS configuration", rc));
        return false;
    }
    mbedtls_ssl_conf_rng(&config, security::randomCallback, nullptr);
    mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_max_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
    // Cannot fail with a non-empty list of short names.
    (void)mbedtls_ssl_conf_alpn_protocols(&config, kAlpn);
    return true;
}

}  // namespace

TlsContext::TlsContext(bool server) : impl_(std::make_unique<Impl>()) {
    mbedtls_ssl_config_init(&impl_->config);
    mbedtls_x509_crt_init(&impl_->certificate);
    mbedtls_pk_init(&impl_->key);
    impl_->server = server;
}

TlsContext::~TlsContext() {
    std::lock_guard lock(security::cryptoMutex());
    mbedtls_ssl_config_free(&impl_->config);
    mbedtls_x509_crt_free(&impl_->certificate);
    mbedtls_pk_free(&impl_->key);
}

bool TlsContext::isServer() const { return impl_->server; }

std::shared_ptr<TlsContext> TlsContext::server(const security::Identity& identity, std::string* error) {
    std::lock_guard lock(security::cryptoMutex());
    std::uint8_t discard;
    security::randomBytes(&discard, 1);  // the generator and the PSA layer are up before the library needs them

    std::shared_ptr<TlsContext> context(new TlsContext(true));
    Impl& s = *context->impl_;
    if (!configureCommon(s.config, MBEDTLS_SSL_IS_SERVER, error)) return nullptr;

    auto fail = [&](const char* step, int code) -> std::shared_ptr<TlsContext> {
        security::setError(error, security::libraryError(step, code));
        return nullptr;
    };
    // PEM input goes to the library with its terminating zero.
    int rc = mbedtls_x509_crt_parse(&s.certificate, reinterpret_cast<const unsigned char*>(identity.certPem.c_str()),
                                    identity.certPem.size() + 1);
    if (rc > 0) rc = MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT;  // part of a PEM bundle did not parse
    if (rc != 0) return fail("loading the certificate", rc);
    rc = mbedtls_pk_parse_key(&s.key, reinterpret_cast<const unsigned char*>(identity.keyPem.c_str()),
                              identity.keyPem.size() + 1, nullptr, 0, security::randomCallback, nullptr);
    if (rc != 0) return fail("loading the key", rc);
    rc = mbedtls_ssl_conf_own_cert(&s.config, &s.certificate, &s.key);
    if (rc != 0) return fail("installing the certificate", rc);
    // Phones send no certificate; they authenticate inside the session with their pairing key.
    mbedtls_ssl_conf_authmode(&s.config, MBEDTLS_SSL_VERIFY_NONE);
    return context;
}

std::shared_ptr<TlsContext> TlsContext::client(std::string* error) {
    std::lock_guard lock(security::cryptoMutex());
    std::uint8_t discard;
    security::randomBytes(&discard, 1);

    std::shared_ptr<TlsContext> context(new TlsContext(false));
    if (!configureCommon(context->impl_->config, MBEDTLS_SSL_IS_CLIENT, error)) return nullptr;
    // No trust anchors: the handshake completes whatever the chain, and the caller pins the
    // server by comparing TlsSession::peerFingerprint.
    mbedtls_ssl_conf_authmode(&context->impl_->config, MBEDTLS_SSL_VERIFY_OPTIONAL);
    return context;
}

std::shared_ptr<TlsContext> TlsContext::client(const std::vector<int>& cipherSuites, std::string* error) {
    auto context = client(error);
    if (!context || cipherSuites.empty()) return context;
    std::lock_guard lock(security::cryptoMutex());
    Impl& c = *context->impl_;
    c.cipherSuites = cipherSuites;
    c.cipherSuites.push_back(0);
    mbedtls_ssl_conf_ciphersuites(&c.config, c.cipherSuites.data());
    return context;
}

}  // namespace tidewarden::security
