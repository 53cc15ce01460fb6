// The generated identity, checked with a certificate parser we did not write (OpenSSL's command
// line tool) as well as with our own fingerprint code.
#include "security/Crypto.h"
#include "security/Encoding.h"
#include "security/Identity.h"
#include "security/LibraryError.h"

#include "tests/security/ProcessOutput.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace tidewarden::security;
using tidewarden::test::TempDir;
using tidewarden::testing::runCommand;

namespace {

// The DER bytes inside a PEM certificate (body lines between the armour).
std::vector<std::uint8_t> pemToDer(const std::string& pem) {
    std::istringstream lines(pem);
    std::string line, body;
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0) body += line;
    return base64UrlDecode(body).value_or(std::vector<std::uint8_t>{});
}

void writeFile(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

const Identity& sharedIdentity() {
    static const Identity identity = [] {
        std::string error;
        auto made = Identity::generate(&error);
        EXPECT_TRUE(made.has_value()) << error;
        return made.value_or(Identity{});
    }();
    return identity;
}

}  // namespace

TEST(Identity, CertificateAsOpenSslReadsIt) {
    const Identity& id = sharedIdentity();
    ASSERT_FALSE(id.certPem.empty());
    TempDir dir;
    const auto der = pemToDer(id.certPem);
    ASSERT_FALSE(der.empty());
    writeFile(dir / "cert.der", der.data(), der.size());
    writeFile(dir / "cert.pem", id.certPem.data(), id.certPem.size());

    // Names printed in the order of the DER sequence (RFC 2253 escaping without its reversal).
    const auto text = runCommand("openssl x509 -inform DER -in " + dir / "cert.der" +
                                 " -noout -text -nameopt esc_2253,esc_ctrl,esc_msb,utf8,sep_comma_plus,sname"
                                 " -subject -issuer -serial -dates");
    ASSERT_EQ(text.status, 0) << text.output;
    const std::string& out = text.output;
    const std::string hex8 = toHex(id.senderId.data(), 4);
    const std::string name = "CN=Tidewarden " + hex8 + ",O=Tidewarden";
    EXPECT_NE(out.find("subject=" + name + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("issuer=" + name + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos) << out;
    EXPECT_NE(out.find("notBefore=Jan  1 00:00:00 2025 GMT"), std::string::npos) << out;
    EXPECT_NE(out.find("notAfter=Dec 31 23:59:59 2049 GMT"), std::string::npos) << out;
    EXPECT_NE(out.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos) << out;
    EXPECT_NE(out.find("ASN1 OID: prime256v1"), std::string::npos) << out;
    EXPECT_NE(out.find("NIST CURVE: P-256"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << out;
    EXPECT_NE(out.find("X509v3 Basic Constraints: \n                CA:FALSE"), std::string::npos) << out;
    // Basic constraints is the only extension.
    std::smatch m;
    const std::regex extension(R"(X509v3 [A-Za-z ]+:)");
    std::vector<std::string> extensions;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), extension); it != std::sregex_iterator(); ++it)
        extensions.push_back(it->str());
    EXPECT_EQ(extensions, (std::vector<std::string>{"X509v3 extensions:", "X509v3 Basic Constraints:"})) << out;

    // Serial: 16 bytes as OpenSSL prints them, first byte below 0x80 (a positive number).
    ASSERT_TRUE(std::regex_search(out, m, std::regex("serial=([0-9A-F]+)\n"))) << out;
    EXPECT_EQ(m[1].str().size(), 32u) << out;
    EXPECT_LT(std::stoi(m[1].str().substr(0, 2), nullptr, 16), 0x80) << out;

    // Self-signed: the signature verifies with the certificate's own key.
    const auto verify =
        runCommand("openssl verify -check_ss_sig -partial_chain -trusted " + dir / "cert.pem" + " " + dir / "cert.pem");
    EXPECT_EQ(verify.status, 0) << verify.output;

    // The key is the certificate's key, as OpenSSL reads it.
    writeFile(dir / "key.pem", id.keyPem.data(), id.keyPem.size());
    const auto keyPub = runCommand("openssl pkey -in " + dir / "key.pem" + " -pubout");
    const auto certPub = runCommand("openssl x509 -in " + dir / "cert.pem" + " -noout -pubkey");
    EXPECT_EQ(keyPub.status, 0) << keyPub.output;
    EXPECT_EQ(keyPub.output, certPub.output);
    EXPECT_NE(id.keyPem.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
}

TEST(Identity, FingerprintIsSha256OfDer) {
    const Identity& id = sharedIdentity();
    const auto der = pemToDer(id.certPem);
    EXPECT_EQ(id.fingerprint, sha256(der.data(), der.size()));
    Identity copy = id;
    copy.fingerprint = {};
    ASSERT_TRUE(copy.computeFingerprint());
    EXPECT_EQ(copy.fingerprint, id.fingerprint);

    TempDir dir;
    writeFile(dir / "cert.der", der.data(), der.size());
    const auto openssl =
        runCommand("openssl x509 -inform DER -in " + dir / "cert.der" + " -noout -fingerprint -sha256");
    std::string expected = "sha256 Fingerprint=";
    for (std::size_t i = 0; i < id.fingerprint.size(); ++i) {
        static const char* digits = "0123456789ABCDEF";
        if (i) expected += ':';
        expected += digits[id.fingerprint[i] >> 4];
        expected += digits[id.fingerprint[i] & 15];
    }
    EXPECT_EQ(openssl.output, expected + "\n");
}

TEST(Identity, TwoIdentitiesShareNothing) {
    const Identity& a = sharedIdentity();
    auto b = Identity::generate();
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a.senderId, b->senderId);
    EXPECT_NE(a.keyPem, b->keyPem);
    EXPECT_NE(a.certPem, b->certPem);
    EXPECT_NE(a.fingerprint, b->fingerprint);
    const auto serial = [](const Identity& id) {
        TempDir dir;
        writeFile(dir / "c.pem", id.certPem.data(), id.certPem.size());
        return runCommand("openssl x509 -in " + dir / "c.pem" + " -noout -serial").output;
    };
    EXPECT_NE(serial(a), serial(*b));
}

TEST(Identity, ManySerialsAreMinimalPositiveIntegers) {
    // A leading zero byte would be refused by strict DER parsers; 1 in 256 random serials has one
    // unless the generator prevents it. Our own parser is lenient, so ask OpenSSL.
    TempDir dir;
    std::string bundle;
    for (int i = 0; i < 40; ++i) {
        auto id = Identity::generate();
        ASSERT_TRUE(id.has_value());
        writeFile(dir / "c.pem", id->certPem.data(), id->certPem.size());
        const auto out = runCommand("openssl x509 -in " + dir / "c.pem" + " -noout -serial");
        ASSERT_EQ(out.status, 0) << out.output;
        ASSERT_EQ(out.output.size(), std::string("serial=\n").size() + 32) << out.output;
        EXPECT_LT(std::stoi(out.output.substr(7, 2), nullptr, 16), 0x80);
    }
}

TEST(Identity, UnreadableCertificateLeavesIdentityUntouched) {
    const std::vector<std::string> damaged = {
        "",
        "not a certificate",
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
    };
    for (const std::string& pem : damaged) {
        Identity id = sharedIdentity();
        id.certPem = pem;
        const Fingerprint before = id.fingerprint;
        std::string error;
        EXPECT_FALSE(id.computeFingerprint(&error)) << pem;
        EXPECT_EQ(id.fingerprint, before);
        EXPECT_EQ(id.keyPem, sharedIdentity().keyPem);
        EXPECT_TRUE(std::regex_match(error, std::regex(R"(reading the certificate failed \(-0x[0-9A-F]{4,}\))")))
            << error;
        EXPECT_TRUE(id.computeFingerprint() == false);  // no error pointer is fine too
    }
}

TEST(LibraryError, FormatsStepAndCode) {
    struct Case {
        const char* step;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"key generation", -0x4F80, "key generation failed (-0x4F80)"},
        {"serial", -0x10, "serial failed (-0x0010)"},
        {"TLS handshake", -0x7780, "TLS handshake failed (-0x7780)"},
        {"TLS read", -0x1, "TLS read failed (-0x0001)"},
        {"x", -0x12345, "x failed (-0x12345)"},
    };
    for (const Case& c : cases) EXPECT_EQ(libraryError(c.step, c.code), c.text);
}
