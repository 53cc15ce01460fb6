/*
 * Reports on the config folder first and then on the pairing store in it. The two checks are
 * independent: when the folder cannot be written, that is reported and the store is still read.
 * One store finding follows the folder's, chosen by whether the file opens, holds an identity and
 * parses, so the result has two findings.
 */
#include "cli/SystemFindings.h"

#include "security/PairingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tidewarden::cli {
namespace {

// `path` or, when it does not exist yet, the nearest folder above it that does: can this user
// write there (and so make what is missing)?
bool writable(std::filesystem::path path) {
    std::error_code ec;
    while (!path.empty() && !std::filesystem::exists(path, ec)) {
        // The root is its own parent, so without this test the climb would never end there.
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    // A relative path of which nothing exists climbs to an empty one, which stands for the current
    // folder.
    if (path.empty()) path = ".";
    if (!std::filesystem::is_directory(path, ec)) return false;
    // Creating an entry in a folder takes both write and search permission. AT_EACCESS tests the
    // effective user, where the default would test the real one.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::vector<Finding> storeFindings(const std::string& folder) {
    std::vector<Finding> findings;
    if (!writable(folder)) {
        findings.push_back(
            {"store", Finding::Level::fail, "the config folder " + folder + " cannot be written",
             "Sharing needs it for the computer's identity and its paired phones: make it yours (chown) or "
             "set XDG_CONFIG_HOME to a folder you can write"});
    } else {
        findings.push_back({"store", Finding::Level::ok, "the config folder " + folder + " can be written", ""});
    }
    const std::string path = (std::filesystem::path(folder) / "pairing").string();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        findings.push_back({"store", Finding::Level::ok, "no pairing store yet: the first start makes one", ""});
        return findings;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string error;
    const auto content = security::parsePairingFile(text.str(), &error);
    // No content and no error text means the file was understood but has no identity, so this case
    // must be split off before the failure below.
    if (!content && error.empty()) {
        findings.push_back(
            {"store", Finding::Level::ok, "the pairing store holds no identity yet: the first start makes one", ""});
        return findings;
    }
    if (!content) {
        findings.push_back({"store", Finding::Level::fail,
                            "the pairing store " + path + " cannot be read (" + error + ")",
                            "Move it aside; the next start makes a new identity, and phones pair again"});
        return findings;
    }
    findings.push_back(
        {"store", Finding::Level::ok, plural(content->devices.size(), "phone is", "phones are") + " paired", ""});
    return findings;
}

}  // namespace tidewarden::cli
