#pragma once

#include "security/Identity.h"

#include <memory>
#include <string>
#include <vector>

namespace tidewarden::tls {

// IANA numbers of the TLS 1.3 cipher suites a client can be limited to.
namespace suite {
inline constexpr int aes128GcmSha256 = 0x1301;
inline constexpr int aes256GcmSha384 = 0x1302;
inline constexpr int chacha20Poly1305Sha256 = 0x1303;
}  // namespace suite

// One TLS 1.3 configuration (ALPN "tidewarden/1"), shared through std::shared_ptr by every session
// made from it. A server context presents this computer's certificate and asks phones for none:
// phones prove themselves inside the session (AuthChallenge / AuthResponse). A client context (used
// by tests and tools) checks no certificate chain; callers compare Session::peerFingerprint with
// the fingerprint they expect instead.
class Context {
public:
    // Empty on failure, with e.g. "loading the key failed (-0x3D00)" in `error`.
    static std::shared_ptr<Context> server(const security::Identity& identity, std::string* error = nullptr);
    static std::shared_ptr<Context> client(std::string* error = nullptr);
    // A client that offers only `cipherSuites` (tls::suite values, in order of preference).
    static std::shared_ptr<Context> client(const std::vector<int>& cipherSuites, std::string* error = nullptr);

    ~Context();  // frees the library's configuration, certificate and key under cryptoMutex
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    bool isServer() const;

private:
    struct Impl;
    explicit Context(bool server);
    std::unique_ptr<Impl> impl_;
    friend class Session;
};

}  // namespace tidewarden::tls
