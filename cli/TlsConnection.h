#pragma once

#include "net/client/TlsClientConnection.h"

namespace tidewarden::cli {

// The receiver's connection to a computer: the phone's side of the protocol's TLS connection,
// shared with the tests' phones.
using TlsConnection = TlsClientConnection;

}  // namespace tidewarden::cli
