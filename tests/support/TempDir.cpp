/*
 * Creates a uniquely named folder and deletes it with its owner.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tidewarden::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tidewarden-test-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern holds the real name only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string configHomeVariable(const std::string& folder) { return "XDG_CONFIG_HOME=" + folder; }

}  // namespace tidewarden::test
