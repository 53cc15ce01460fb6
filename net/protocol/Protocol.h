#pragma once

// The whole wire protocol: framing and parser, session/pairing/authentication messages, stream
// format and audio packets.
#include "net/protocol/ProtocolAudio.h"
#include "net/protocol/ProtocolFraming.h"
#include "net/protocol/ProtocolIds.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/ProtocolParser.h"
