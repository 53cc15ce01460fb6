#pragma once

// Library state behind TlsContext, shared with the session code only.

#include "security/TlsContext.h"

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <vector>

namespace tidewarden::security {

struct TlsContext::Impl {
    mbedtls_ssl_config config;
    mbedtls_x509_crt certificate;
    mbedtls_pk_context key;
    bool server = false;
    std::vector<int> cipherSuites;  // zero-terminated; the library keeps a pointer into it
};

}  // namespace tidewarden::security
