#include "security/StoreFileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidewarden::security {
namespace {

// Creates every missing directory above `path`, each private to the user. Errors are ignored:
// existing directories stay as they are, and a real problem shows when the files are opened.
void makeParentDirectories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
}

}  // namespace

StoreFileLock::StoreFileLock(const std::string& storePath, std::string* error) {
    makeParentDirectories(storePath);
    const std::string lockPath = storePath + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int rc = -1;
    if (fd_ >= 0) {
        do rc = ::flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (error) *error = "cannot open " + lockPath;
    }
}

StoreFileLock::~StoreFileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace tidewarden::security
