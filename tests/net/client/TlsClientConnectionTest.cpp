// The phone-side connection against a real server: a phone limited to one TLS 1.3 cipher suite
// gets in with each of the three, and a list without any TLS 1.3 suite makes no connection.

#include "tests/support/ServerFixture.h"

namespace tidewarden::test {
namespace {

using TlsClientConnectionTest = ServerFixture;

TEST_F(TlsClientConnectionTest, APhoneOffersOnlyTheChosenCipherSuites) {
    const auto paired = pairPhone(store, "Suite Phone");
    const auto port = startServer();
    ASSERT_NE(port, 0);
    for (const int suite : {security::tlsSuite::chacha20Poly1305Sha256, security::tlsSuite::aes128GcmSha256,
                            security::tlsSuite::aes256GcmSha384}) {
        SCOPED_TRACE(suite);
        TestPhone phone("Suite Phone");
        phone.cipherSuites = {suite};
        ASSERT_TRUE(phone.connect(port)) << phone.failure;
        EXPECT_TRUE(phone.authenticate(paired)) << phone.failure;
    }
    TestPhone tls12Only("Old Phone");
    tls12Only.cipherSuites = {0xC02B};  // ECDHE-ECDSA-AES128-GCM-SHA256, a TLS 1.2 suite
    ASSERT_TRUE(tls12Only.connectTcp(port));
    EXPECT_FALSE(tls12Only.handshake(5s));
    EXPECT_TRUE(logs.waitFor("TLS handshake failed")) << logs.joined();  // the server found nothing in common
}

}  // namespace
}  // namespace tidewarden::test
