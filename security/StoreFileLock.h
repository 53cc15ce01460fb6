#pragma once

#include <string>

namespace tidewarden::security {

// The exclusive lock on a store file's ".lock" sibling (made 0600 when missing, never removed)
// that serialises every reader and writer of the store across threads and processes. Creates the
// store's missing parent folders (0700) first. Waits for other holders; the kernel drops the lock
// when its holder dies, so a killed writer never blocks others. A thread must not take it twice.
class StoreFileLock {
public:
    // On failure held() is false and *error is "cannot open " + the lock file's path.
    StoreFileLock(const std::string& storePath, std::string* error);
    ~StoreFileLock();
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace tidewarden::security
