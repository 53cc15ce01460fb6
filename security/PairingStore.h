#pragma once

#include "security/Bytes.h"
#include "security/Identity.h"
#include "security/PairingFile.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::security {

// The computer's identity and the phones it trusts, in one file per user (see PairingFile.h for
// the format). Several store objects, in this process or in others, may work on the same file at
// once: every operation takes this object's mutex, then an exclusive flock on path + ".lock", and
// re-reads the file before it answers or changes anything. A new version of the file is written to
// path + ".tmp", flushed to disk and renamed over the file, so readers see the old or the new file,
// never a mixture. The file holds secrets (private key, pairing keys): it and every directory the
// store creates are private to the user (0600 / 0700).
class PairingStore {
public:
    // $XDG_CONFIG_HOME/Tidewarden/pairing, or $HOME/.config/Tidewarden/pairing when XDG_CONFIG_HOME
    // is unset or empty ("." for an unset or empty HOME).
    static std::string defaultPath();

    explicit PairingStore(std::string path);
    PairingStore(const PairingStore&) = delete;
    PairingStore& operator=(const PairingStore&) = delete;

    // Loads the file, or makes a new identity and writes a new file when there is none (or it
    // holds no key or certificate). Once an identity is loaded it is kept for this object's life.
    bool loadOrCreate(std::string* error = nullptr);

    // The phones as currently in the file (as last known when the file cannot be read).
    std::vector<PairedDevice> devices();
    std::optional<PairedDevice> find(const DeviceId& id);

    // Inserts the phone, or replaces name, key and time of the phone with the same id; saves.
    bool add(const PairedDevice& device, std::string* error = nullptr);
    // Removes every phone with that id and saves when something was removed.
    bool remove(const DeviceId& id, std::string* error = nullptr);

    // Valid after a successful loadOrCreate and unchanged from then on.
    const Identity& identity() const { return identity_; }
    const std::string& path() const { return path_; }

private:
    // Both run with mutex_ and the file lock held.
    bool readLocked(std::string* error);
    bool writeLocked(std::string* error);
    // The frame of add and remove: both locks, re-read, `change` the list (true: it changed),
    // save; a list whose save failed goes back to what it was.
    bool update(std::string* error, const std::function<bool(std::vector<PairedDevice>&)>& change);

    const std::string path_;
    Identity identity_;
    std::vector<PairedDevice> devices_;
    std::mutex mutex_;
};

}  // namespace tidewarden::security
