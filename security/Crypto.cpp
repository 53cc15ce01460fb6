#include "security/Crypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>
#include <psa/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tidewarden::security {

namespace {

constexpr char kPersonalisation[] = "tidewarden";    // 10 bytes, without the terminating zero
constexpr char kSasLabel[] = "tidewarden-sas-v1";    // 17 bytes
constexpr char kAuthLabel[] = "tidewarden-auth-v1";  // 18 bytes
static_assert(sizeof kPersonalisation - 1 == 10);
static_assert(sizeof kSasLabel - 1 == 17);
static_assert(sizeof kAuthLabel - 1 == 18);

// Largest single CTR_DRBG request; longer requests are served in pieces of this size.
constexpr std::size_t kMaxDraw = MBEDTLS_CTR_DRBG_MAX_REQUEST;
static_assert(kMaxDraw == 1024);

// The process-wide generator. Only touched with cryptoMutex held.
struct RandomGenerator {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ready = false;

    RandomGenerator() = default;
    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;
    ~RandomGenerator() {
        std::lock_guard lock(cryptoMutex());
        if (ready) {
            mbedtls_ctr_drbg_free(&drbg);
            mbedtls_entropy_free(&entropy);
            ready = false;
        }
    }
};

[[noreturn]] void fatal(const char* what, int code) {
    std::fprintf(stderr, "tidewarden: %s failed (%d); cannot continue without random numbers\n", what, code);
    std::abort();
}

// Prepares the generator on first use and returns it. Caller holds cryptoMutex.
RandomGenerator& generator() {
    static RandomGenerator instance;
    if (instance.ready) return instance;
    // TLS 1.3 and key handling inside the library run on the PSA layer, which has to be up before
    // any of them; a PSA layer that cannot start has no entropy either.
    const psa_status_t psa = psa_crypto_init();
    if (psa != PSA_SUCCESS) fatal("psa_crypto_init", static_cast<int>(psa));
    mbedtls_entropy_init(&instance.entropy);
    mbedtls_ctr_drbg_init(&instance.drbg);
    const int rc =
        mbedtls_ctr_drbg_seed(&instance.drbg, mbedtls_entropy_func, &instance.entropy,
                              reinterpret_cast<const unsigned char*>(kPersonalisation), sizeof kPersonalisation - 1);
    if (rc != 0) fatal("mbedtls_ctr_drbg_seed", rc);
    instance.ready = true;
    return instance;
}

}  // namespace

std::recursive_mutex& cryptoMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

void randomBytes(std::uint8_t* out, std::size_t count) {
    std::lock_guard lock(cryptoMutex());
    RandomGenerator& g = generator();
    while (count > 0) {
        const std::size_t n = std::min(count, kMaxDraw);
        const int rc = mbedtls_ctr_drbg_random(&g.drbg, out, n);
        if (rc != 0) fatal("mbedtls_ctr_drbg_random", rc);
        out += n;
        count -= n;
    }
}

int randomCallback(void* /*context*/, unsigned char* out, std::size_t count) {
    randomBytes(out, count);
    return 0;
}

Digest sha256(const std::uint8_t* data, std::size_t count) {
    std::lock_guard lock(cryptoMutex());
    Digest result{};
    mbedtls_sha256(data, count, result.data(), 0 /* SHA-256, not SHA-224 */);
    return result;
}

Digest hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data, std::size_t dataLength) {
    std::lock_guard lock(cryptoMutex());
    Digest result{};
    // Inputs are always valid here; a library failure would leave the result all zero.
    (void)mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, keyLength, data, dataLength,
                          result.data());
    return result;
}

bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < count; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

std::string sasCode(const Fingerprint& fingerprint) {
    std::uint8_t input[sizeof kSasLabel - 1 + 32];
    std::memcpy(input, kSasLabel, sizeof kSasLabel - 1);
    std::memcpy(input + sizeof kSasLabel - 1, fingerprint.data(), fingerprint.size());
    const Digest digest = sha256(input, sizeof input);
    const std::uint32_t value = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    char text[8];
    std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(value % 10000u));
    return text;
}

Digest authMac(const PairingKey& key, const SenderId& senderId, const Nonce& nonce, const DeviceId& deviceId) {
    constexpr std::size_t kLabel = sizeof kAuthLabel - 1;
    std::uint8_t message[kLabel + 16 + 32 + 16];
    static_assert(sizeof message == 82);
    std::uint8_t* p = message;
    std::memcpy(p, kAuthLabel, kLabel);
    p += kLabel;
    std::memcpy(p, senderId.data(), senderId.size());
    p += senderId.size();
    std::memcpy(p, nonce.data(), nonce.size());
    p += nonce.size();
    std::memcpy(p, deviceId.data(), deviceId.size());
    return hmacSha256(key.data(), key.size(), message, sizeof message);
}

}  // namespace tidewarden::security
