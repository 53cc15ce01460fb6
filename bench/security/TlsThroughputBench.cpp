// TLS 1.3 throughput of the session code: a server session encrypting audio packets of 23,040
// bytes (480 frames x 12 channels x 4-byte floats, one 7.1.4 float packet) and a client session
// decrypting them, in memory, on one thread. The baseline measured in the same run is the bare
// AEAD the two sessions negotiate (through the library, encrypt + decrypt of the same packets), so
// the ratio shows what the record layer, buffering and locking cost on top of the cipher.
//
// The need: 8 listeners of 7.1.4 float at 48 kHz are 8 x 100 packets/s x 23,040 bytes = 18.4 MB/s
// of payload, about 21 MB/s on the wire with headers; the target is 10x that.
//
// The build machine is shared, so every contender runs in short slices taken in turn; each is
// reported by its median and its best slice, and ratios use the medians.
#include "security/Crypto.h"
#include "security/Identity.h"
#include "security/TlsContext.h"
#include "security/TlsSession.h"

#include <mbedtls/chachapoly.h>
#include <mbedtls/gcm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tidewarden;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPacket = 23040;
constexpr double kNeedMBps = 21.0;
constexpr double kTargetMBps = 10 * kNeedMBps;
constexpr double kSliceSeconds = 0.25;
constexpr int kRounds = 9;

struct Contender {
    const char* name;
    std::function<void()> step;  // processes one packet
    std::vector<double> slices;  // MB/s of each slice
    double median() {
        std::sort(slices.begin(), slices.end());
        return slices[slices.size() / 2];
    }
    double best() const { return *std::max_element(slices.begin(), slices.end()); }
};

double slice(const std::function<void()>& step) {
    std::size_t packets = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 20; ++i) step();
        packets += 20;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kSliceSeconds);
    return static_cast<double>(packets * kPacket) / elapsed / 1e6;
}

// One packet sealed and opened again with a bare AEAD; `seal` and `open` take a fresh nonce.
struct AeadBench {
    std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kPacket), sealed = packet, opened = packet;
    std::uint8_t nonce[12] = {}, tag[16] = {};
    bool ok = true;
    AeadBench() { security::randomBytes(packet.data(), packet.size()); }
};

struct Gcm {
    mbedtls_gcm_context enc, dec;
    AeadBench b;
    explicit Gcm(unsigned bits) {
        std::uint8_t key[32];
        security::randomBytes(key, sizeof key);
        mbedtls_gcm_init(&enc);
        mbedtls_gcm_init(&dec);
        mbedtls_gcm_setkey(&enc, MBEDTLS_CIPHER_ID_AES, key, bits);
        mbedtls_gcm_setkey(&dec, MBEDTLS_CIPHER_ID_AES, key, bits);
    }
    ~Gcm() {
        mbedtls_gcm_free(&enc);
        mbedtls_gcm_free(&dec);
    }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;
    void step() {
        ++b.nonce[11];
        mbedtls_gcm_crypt_and_tag(&enc, MBEDTLS_GCM_ENCRYPT, kPacket, b.nonce, 12, nullptr, 0, b.packet.data(),
                                  b.sealed.data(), 16, b.tag);
        b.ok = mbedtls_gcm_auth_decrypt(&dec, kPacket, b.nonce, 12, nullptr, 0, b.tag, 16, b.sealed.data(),
                                        b.opened.data()) == 0 &&
               b.ok;
    }
};

struct ChaChaPoly {
    mbedtls_chachapoly_context enc, dec;
    AeadBench b;
    ChaChaPoly() {
        std::uint8_t key[32];
        security::randomBytes(key, sizeof key);
        mbedtls_chachapoly_init(&enc);
        mbedtls_chachapoly_init(&dec);
        mbedtls_chachapoly_setkey(&enc, key);
        mbedtls_chachapoly_setkey(&dec, key);
    }
    ~ChaChaPoly() {
        mbedtls_chachapoly_free(&enc);
        mbedtls_chachapoly_free(&dec);
    }
    ChaChaPoly(const ChaChaPoly&) = delete;
    ChaChaPoly& operator=(const ChaChaPoly&) = delete;
    void step() {
        ++b.nonce[11];
        mbedtls_chachapoly_encrypt_and_tag(&enc, kPacket, b.nonce, nullptr, 0, b.packet.data(), b.sealed.data(), b.tag);
        b.ok = mbedtls_chachapoly_auth_decrypt(&dec, kPacket, b.nonce, nullptr, 0, b.tag, b.sealed.data(),
                                               b.opened.data()) == 0 &&
               b.ok;
    }
};

// A client and a server session with the handshake done in memory.
struct Connection {
    security::TlsSession server, client;
    Connection(std::shared_ptr<security::TlsContext> serverContext, std::shared_ptr<security::TlsContext> clientContext)
        : server(std::move(serverContext)), client(std::move(clientContext)) {
        std::vector<std::uint8_t> wire, plain;
        client.startHandshake();
        for (int i = 0; i < 10 && !ready(); ++i) {
            wire.clear();
            client.takeOutgoing(wire);
            if (!wire.empty()) server.receive(wire.data(), wire.size(), plain);
            wire.clear();
            server.takeOutgoing(wire);
            if (!wire.empty()) client.receive(wire.data(), wire.size(), plain);
        }
        if (!ready()) std::fprintf(stderr, "handshake failed: %s %s\n", server.error().c_str(), client.error().c_str());
    }
    bool ready() const { return server.handshakeComplete() && client.handshakeComplete(); }
};

}  // namespace

int main() {
    std::string error;
    const auto identity = security::Identity::generate(&error);
    auto serverContext = identity ? security::TlsContext::server(*identity, &error) : nullptr;
    auto clientContext = security::TlsContext::client(&error);
    if (!serverContext || !clientContext) {
        std::fprintf(stderr, "setup: %s\n", error.c_str());
        return 1;
    }
    // Two connections: one whose client decrypts everything, one whose output is dropped.
    Connection decrypted(serverContext, clientContext), encryptOnly(serverContext, clientContext);
    if (!decrypted.ready() || !encryptOnly.ready()) return 1;
    security::TlsSession &server = decrypted.server, &client = decrypted.client;
    std::vector<std::uint8_t> wire, plain;

    std::vector<std::uint8_t> packet(kPacket);
    security::randomBytes(packet.data(), packet.size());
    std::size_t sent = 0, received = 0, wireBytes = 0;
    bool ok = true;
    ChaChaPoly chachaPoly;
    Gcm aes128(128), aes256(256);
    std::vector<Contender> contenders = {
        {"TLS session, server encrypts + client decrypts",
         [&] {
             ok = server.send(packet.data(), packet.size()) && ok;
             wire.clear();
             server.takeOutgoing(wire);
             wireBytes += wire.size();
             sent += packet.size();
             plain.clear();
             ok = client.receive(wire.data(), wire.size(), plain) && ok;
             received += plain.size();
         },
         {}},
        {"TLS session, server encryption alone",
         [&] {
             ok = encryptOnly.server.send(packet.data(), packet.size()) && ok;
             wire.clear();
             encryptOnly.server.takeOutgoing(wire);
         },
         {}},
        {"bare ChaCha20-Poly1305, encrypt + decrypt", [&] { chachaPoly.step(); }, {}},
        {"bare AES-128-GCM, encrypt + decrypt", [&] { aes128.step(); }, {}},
        {"bare AES-256-GCM, encrypt + decrypt", [&] { aes256.step(); }, {}},
    };
    for (auto& c : contenders)
        for (int i = 0; i < 30; ++i) c.step();  // warm-up
    for (int round = 0; round < kRounds; ++round)
        for (auto& c : contenders) c.slices.push_back(slice(c.step));
    if (!ok || received != sent || !chachaPoly.b.ok || !aes128.b.ok || !aes256.b.ok) {
        std::fprintf(stderr, "transfer failed: %s %s\n", server.error().c_str(), client.error().c_str());
        return 1;
    }

    std::printf("%zu-byte packets, in memory, one thread; %d slices of %.2f s each, taken in turn\n", kPacket, kRounds,
                kSliceSeconds);
    std::printf(
        "the two sessions negotiate ChaCha20-Poly1305 (the library's default order); a phone gets the\n"
        "first suite of its own list\n");
    for (auto& c : contenders)
        std::printf("  %-48s median %4.0f MB/s, best %4.0f MB/s\n", c.name, c.median(), c.best());
    const double both = contenders[0].median(), encrypt = contenders[1].median(), bare = contenders[2].median();
    std::printf("wire overhead: %.2f%%\n", 100.0 * (static_cast<double>(wireBytes) / static_cast<double>(sent) - 1.0));
    std::printf("ratio TLS session / bare ChaCha20-Poly1305 (medians): %.2f\n", both / bare);
    std::printf("need (8 listeners of 7.1.4 float): %.0f MB/s; target %.0f MB/s (10x)\n", kNeedMBps, kTargetMBps);
    std::printf("  encrypt + decrypt: %.1fx the need, target %s\n", both / kNeedMBps,
                both >= kTargetMBps ? "met" : "NOT met");
    std::printf("  server encryption alone: %.1fx the need, target %s\n", encrypt / kNeedMBps,
                encrypt >= kTargetMBps ? "met" : "NOT met");
    return 0;
}
