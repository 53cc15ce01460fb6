#include "security/Identity.h"

#include "security/Crypto.h"
#include "security/Encoding.h"
#include "security/LibraryError.h"

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>

#include <array>
#include <mutex>

namespace tidewarden::security {

namespace {

constexpr std::size_t kPemBuffer = 4096;

// Key and certificate-writer contexts of one generation, freed on every way out.
struct GenerationContexts {
    mbedtls_pk_context key;
    mbedtls_x509write_cert writer;
    GenerationContexts() {
        mbedtls_pk_init(&key);
        mbedtls_x509write_crt_init(&writer);
    }
    ~GenerationContexts() {
        mbedtls_x509write_crt_free(&writer);
        mbedtls_pk_free(&key);
    }
    GenerationContexts(const GenerationContexts&) = delete;
    GenerationContexts& operator=(const GenerationContexts&) = delete;
};

// Zeroes the PEM buffer when it goes out of scope: it held the private key.
struct PemBuffer {
    std::array<unsigned char, kPemBuffer> bytes{};
    PemBuffer() = default;
    PemBuffer(const PemBuffer&) = delete;
    PemBuffer& operator=(const PemBuffer&) = delete;
    ~PemBuffer() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
    // The library writes a zero-terminated PEM text.
    std::string text() const { return std::string(reinterpret_cast<const char*>(bytes.data())); }
};

}  // namespace

std::optional<Identity> Identity::generate(std::string* error) {
    std::lock_guard lock(cryptoMutex());
    randomBytes(nullptr, 0);  // prepares the generator (and the PSA layer) before the library needs it

    Identity identity;
    randomBytes(identity.senderId.data(), identity.senderId.size());

    GenerationContexts ctx;
    auto fail = [&](const char* step, int code) -> std::optional<Identity> {
        setError(error, libraryError(step, code));
        return std::nullopt;
    };

    int rc = mbedtls_pk_setup(&ctx.key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (rc != 0) return fail("key setup", rc);
    rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(ctx.key), randomCallback, nullptr);
    if (rc != 0) return fail("key generation", rc);

    PemBuffer pem;
    rc = mbedtls_pk_write_key_pem(&ctx.key, pem.bytes.data(), pem.bytes.size());
    if (rc != 0) return fail("writing the key", rc);
    identity.keyPem = pem.text();

    const std::string name = "CN=Tidewarden " + toHex(identity.senderId.data(), 4) + ",O=Tidewarden";
    mbedtls_x509write_crt_set_version(&ctx.writer, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&ctx.writer, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&ctx.writer, &ctx.key);
    mbedtls_x509write_crt_set_issuer_key(&ctx.writer, &ctx.key);
    rc = mbedtls_x509write_crt_set_subject_name(&ctx.writer, name.c_str());
    if (rc != 0) return fail("subject", rc);
    rc = mbedtls_x509write_crt_set_issuer_name(&ctx.writer, name.c_str());
    if (rc != 0) return fail("issuer", rc);

    // A positive 128-bit number. The first byte is also kept non-zero: the serial is written as
    // given, and a leading zero byte before a byte below 0x80 is a non-minimal DER integer that
    // strict parsers (OpenSSL among them) refuse, which would make the certificate unusable.
    std::array<unsigned char, 16> serial{};
    do {
        randomBytes(serial.data(), serial.size());
        serial[0] &= 0x7f;
    } while (serial[0] == 0);
    rc = mbedtls_x509write_crt_set_serial_raw(&ctx.writer, serial.data(), serial.size());
    if (rc != 0) return fail("serial", rc);
    rc = mbedtls_x509write_crt_set_validity(&ctx.writer, "20250101000000", "20491231235959");
    if (rc != 0) return fail("validity", rc);
    rc = mbedtls_x509write_crt_set_basic_constraints(&ctx.writer, 0, -1);
    if (rc != 0) return fail("constraints", rc);

    rc = mbedtls_x509write_crt_pem(&ctx.writer, pem.bytes.data(), pem.bytes.size(), randomCallback, nullptr);
    if (rc != 0) return fail("writing the certificate", rc);
    identity.certPem = pem.text();

    if (!identity.computeFingerprint(error)) return std::nullopt;
    return identity;
}

bool Identity::computeFingerprint(std::string* error) {
    std::lock_guard lock(cryptoMutex());
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // PEM input must be handed over with its terminating zero, which c_str() guarantees.
    int rc = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(certPem.c_str()), certPem.size() + 1);
    // A positive result counts certificates of a PEM bundle that did not parse: not a usable
    // identity either, reported with the library's code for an unreadable certificate.
    if (rc > 0) rc = MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT;
    const bool ok = rc == 0;
    if (ok) fingerprint = sha256(crt.raw.p, crt.raw.len);
    else setError(error, libraryError("reading the certificate", rc));
    mbedtls_x509_crt_free(&crt);
    return ok;
}

}  // namespace tidewarden::security
