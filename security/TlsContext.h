#pragma once

#include "security/Identity.h"

#include <memory>
#include <string>
#include <vector>

namespace tidewarden::security {

// IANA numbers of the TLS 1.3 cipher suites a client can be limited to.
namespace tlsSuite {
inline constexpr int aes128GcmSha256 = 0x1301;
inline constexpr int aes256GcmSha384 = 0x1302;
inline constexpr int chacha20Poly1305Sha256 = 0x1303;
}  // namespace tlsSuite

// One TLS 1.3 configuration (ALPN "tidewarden/1"), shared through std::shared_ptr by every session
// made from it. A server context presents this computer's certificate and asks phones for none:
// phones prove themselves inside the session (AuthChallenge / AuthResponse). A client context (used
// by tests and tools) checks no certificate chain; callers compare TlsSession::peerFingerprint with
// the fingerprint they expect instead.
class TlsContext {
public:
    // Empty on failure, with e.g. "loading the key failed (-0x3D00)" in `error`.
    static std::shared_ptr<TlsContext> server(const security::Identity& identity, std::string* error = nullptr);
    static std::shared_ptr<TlsContext> client(std::string* error = nullptr);
    // A client that offers only `cipherSuites` (security::tlsSuite values, in order of preference).
    static std::shared_ptr<TlsContext> client(const std::vector<int>& cipherSuites, std::string* error = nullptr);

    ~TlsContext();  // frees the library's configuration, certificate and key under cryptoMutex
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    bool isServer() const;

private:
    struct Impl;
    explicit TlsContext(bool server);
    std::unique_ptr<Impl> impl_;
    friend class TlsSession;
};

}  // namespace tidewarden::security
