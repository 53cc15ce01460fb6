#pragma once

#include "security/Bytes.h"

#include <optional>
#include <string>

namespace tidewarden::security {

// This computer's long-lived identity: a random sender id, a P-256 key pair and a self-signed
// certificate for it, with the certificate's SHA-256 fingerprint. Made once per pairing store and
// then only loaded; phones recognise the computer by the sender id and the fingerprint.
struct Identity {
    SenderId senderId{};
    std::string keyPem;         // EC private key (RFC 5915) as PEM
    std::string certPem;        // X.509 v3 certificate as PEM
    Fingerprint fingerprint{};  // SHA-256 of the certificate's DER bytes

    // Makes a new identity. Holds cryptoMutex throughout. Empty on failure, with the failed step
    // in `error` ("key generation failed (-0x4F80)").
    static std::optional<Identity> generate(std::string* error = nullptr);

    // Parses certPem and sets fingerprint from its DER bytes. On failure leaves every member as it
    // was and writes "reading the certificate failed (-0x....)".
    bool computeFingerprint(std::string* error = nullptr);
};

}  // namespace tidewarden::security
