#pragma once

// The whole wire protocol: framing and parser, session/pairing/authentication messages, stream
// format and audio packets.
#include "net/ProtocolAudio.h"
#include "net/ProtocolFraming.h"
#include "net/ProtocolIds.h"
#include "net/ProtocolMessages.h"
#include "net/ProtocolParser.h"
