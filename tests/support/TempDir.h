#pragma once

// A private temporary folder for one test, removed with everything in it at the end; and the
// user's config folder pointed into one, so no test touches the real pairing store, receiver
// store or settings.

#include "tests/support/ScopedEnv.h"

#include <string>

namespace tidewarden::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string path_;
};

// Points XDG_CONFIG_HOME (where the config folder is) at `folder` for this object's lifetime, and
// puts back what was there before. For this process; a child gets configHomeVariable(folder).
class ConfigHome : public ScopedEnv {
public:
    explicit ConfigHome(const std::string& folder) : ScopedEnv("XDG_CONFIG_HOME", folder.c_str()) {}
};

// "XDG_CONFIG_HOME=folder", for a child process's environment.
std::string configHomeVariable(const std::string& folder);

}  // namespace tidewarden::test
