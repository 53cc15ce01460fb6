#pragma once

#include "security/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewarden::receiver {

// A computer this receiver has paired with.
struct PairedComputer {
    security::SenderId senderId{};
    security::Fingerprint fingerprint{};  // pinned certificate
    security::PairingKey key{};
    std::string host;  // last address the receiver reached it on (no spaces)
    std::uint16_t port = 0;
    std::string name;  // the computer's source name when it paired (display only)
};

// What the receiver's credential file holds: its own device id and the computers it trusts.
struct ReceiverCredentials {
    security::DeviceId deviceId{};
    std::vector<PairedComputer> computers;
};

// File text, one record per line:
//   tidewarden-receiver 1
//   device <32 hex>
//   computer <32 hex sender id> <64 hex fingerprint> <64 hex key> <host or -> <port> <base64url name or ->
// Survives arbitrary bytes: a wrong first line or no device line gives nullopt with `error` set;
// a damaged computer line costs that line only.
std::optional<ReceiverCredentials> parseReceiverFile(std::string_view text, std::string* error);
std::string formatReceiverFile(const ReceiverCredentials& credentials);

// The credential file of the command-line receiver: `receiver` beside the pairing store.
std::string defaultReceiverStorePath();

// Every function below that touches the file holds an exclusive lock on path + ".lock" (as the
// sender's pairing store does), so receivers running at once never lose each other's changes.

// Reads the file; when there is none, makes a new device id and writes a new file. A file that
// exists but cannot be read is an error (it is never overwritten with a fresh identity).
std::optional<ReceiverCredentials> loadOrCreateReceiverStore(const std::string& path, std::string* error);

// Writes path + ".tmp" (0600), flushes it and renames it over the file; the folder it creates is
// 0700. The file holds pairing keys.
bool saveReceiverStore(const std::string& path, const ReceiverCredentials& credentials, std::string* error);

// Inserts or replaces `computer` in the file as it is now (what other receivers saved since
// `credentials` was read is kept) and leaves the result in `credentials`. Fails without writing
// when the file cannot be read or holds another device id than `credentials`.
bool storeComputer(const std::string& path, ReceiverCredentials& credentials, const PairedComputer& computer,
                   std::string* error);

// Inserts the computer, or replaces the entry with the same sender id.
void rememberComputer(ReceiverCredentials& credentials, const PairedComputer& computer);

}  // namespace tidewarden::receiver
