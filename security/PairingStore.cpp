#include "security/PairingStore.h"

#include "security/Crypto.h"
#include "security/StoreFileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace tidewarden::security {

namespace {

std::string parentDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

enum class ReadResult { ok, missing, failed };

// Reads a whole file; `missing` only when it does not exist.
ReadResult readFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
    text.clear();
    char buffer[8192];
    ReadResult result = ReadResult::ok;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            result = ReadResult::failed;
            break;
        }
    }
    ::close(fd);
    return result;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

bool sameId(const DeviceId& a, const DeviceId& b) { return constantTimeEqual(a.data(), b.data(), a.size()); }

}  // namespace

PairingStore::PairingStore(std::string path) : path_(std::move(path)) {}

bool PairingStore::readLocked(std::string* error) {
    std::string text;
    switch (readFile(path_, text)) {
        case ReadResult::missing: return false;
        case ReadResult::failed:
            // Not the same as a missing file: a file we cannot read (permissions, I/O error) must not
            // be replaced by a new identity, which would drop every pairing.
            if (error) *error = "cannot read " + path_;
            return false;
        case ReadResult::ok: break;
    }
    auto content = parsePairingFile(text, error);
    if (!content) return false;
    if (identity_.certPem.empty()) {
        if (!content->identity.computeFingerprint(error)) return false;
        identity_ = std::move(content->identity);
    }
    devices_ = std::move(content->devices);
    return true;
}

bool PairingStore::writeLocked(std::string* error) {
    // A store that never held an identity would write a file without one and wipe whatever the
    // file on disk still has; there is nothing worth saving.
    if (identity_.keyPem.empty() || identity_.certPem.empty()) {
        if (error) *error = "cannot save " + path_;
        return false;
    }
    const std::string text = formatPairingFile(identity_, devices_);
    const std::string tmpPath = path_ + ".tmp";
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "cannot write " + tmpPath;
        return false;
    }
    // A temporary file left behind by an older writer keeps its mode on O_CREAT; this one holds
    // secrets.
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = writeAll(fd, text) && ok;
    // Only data that reached the disk may replace the old file.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmpPath.c_str(), path_.c_str()) != 0) {
        if (error) *error = "cannot save " + path_;
        return false;
    }
    // Make the rename itself durable, so an acknowledged pairing survives a power cut.
    const int dir = ::open(parentDirectory(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool PairingStore::loadOrCreate(std::string* error) {
    std::lock_guard lock(mutex_);
    StoreFileLock fileLock(path_, error);
    if (!fileLock.held()) return false;
    std::string readError;
    if (readLocked(&readError)) return true;
    if (!readError.empty()) {
        if (error) *error = readError;
        return false;
    }
    if (!identity_.certPem.empty()) return true;
    auto identity = Identity::generate(error);
    if (!identity) return false;
    identity_ = std::move(*identity);
    devices_.clear();
    return writeLocked(error);
}

std::vector<PairedDevice> PairingStore::devices() {
    std::lock_guard lock(mutex_);
    StoreFileLock fileLock(path_, nullptr);
    if (!fileLock.held()) return {};
    (void)readLocked(nullptr);
    return devices_;
}

std::optional<PairedDevice> PairingStore::find(const DeviceId& id) {
    for (PairedDevice& device : devices())
        if (sameId(device.id, id)) return std::move(device);
    return std::nullopt;
}

bool PairingStore::add(const PairedDevice& device, std::string* error) {
    return update(error, [&](std::vector<PairedDevice>& list) {
        auto existing =
            std::find_if(list.begin(), list.end(), [&](const PairedDevice& d) { return sameId(d.id, device.id); });
        if (existing != list.end()) {
            existing->name = device.name;
            existing->key = device.key;
            existing->pairedAt = device.pairedAt;
        } else {
            list.push_back(device);
        }
        return true;
    });
}

bool PairingStore::remove(const DeviceId& id, std::string* error) {
    return update(error, [&](std::vector<PairedDevice>& list) {
        return std::erase_if(list, [&](const PairedDevice& d) { return sameId(d.id, id); }) > 0;
    });
}

bool PairingStore::update(std::string* error, const std::function<bool(std::vector<PairedDevice>&)>& change) {
    std::lock_guard lock(mutex_);
    StoreFileLock fileLock(path_, error);
    if (!fileLock.held()) return false;
    // Picks up what other stores changed; when the file cannot be read the change applies to the
    // list as last known (its error text may stay in `error`).
    (void)readLocked(error);
    std::vector<PairedDevice> before = devices_;
    if (!change(devices_)) return true;
    if (writeLocked(error)) return true;
    // The list in memory answers while the file cannot be read; it must not claim a change that
    // never reached the file.
    devices_ = std::move(before);
    return false;
}

}  // namespace tidewarden::security
