/*
 * Keeps a receiver's device id and its paired computers in a line-based text file. Parsing and
 * formatting work on strings alone; readLocked and writeLocked add the file access, and the public
 * load, save and store functions take the StoreFileLock before they call them. Changes are made in
 * memory, where rememberComputer keeps one entry per sender id, and then the whole text is written
 * beside the old file and renamed over it.
 */
#include "receiver/ReceiverStore.h"

#include "base/ConfigFolder.h"
#include "security/Crypto.h"
#include "security/Encoding.h"
#include "security/StoreFileLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tidewarden::receiver {
namespace {

constexpr std::string_view kHeader = "tidewarden-receiver 1";

// The views point into the text behind `line`, which must outlive them. '\r' counts as a
// separator, so a file with CRLF line ends parses the same.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The array fixes the length: a 16-byte id needs exactly 32 digits, a 32-byte key 64. A failure
// may leave `out` partly overwritten.
template <std::size_t N>
bool hexField(std::string_view text, std::array<std::uint8_t, N>& out) {
    return security::fromHex(text, out.data(), out.size());
}

std::optional<std::uint16_t> portField(std::string_view text) {
    // Five digits at most keep `value` at or below 99999, so it cannot overflow before the range
    // check; "70000" gets past here and is refused there.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<PairedComputer> parseComputer(const std::vector<std::string_view>& w) {
    // w[0] is the record's keyword; words after the seventh are ignored.
    if (w.size() < 7) return std::nullopt;
    PairedComputer c;
    if (!hexField(w[1], c.senderId) || !hexField(w[2], c.fingerprint) || !hexField(w[3], c.key)) return std::nullopt;
    const auto port = portField(w[5]);
    if (!port) return std::nullopt;
    // "-" stands for an empty field, because splitWords never yields an empty word that could hold
    // its place.
    c.host = w[4] == "-" ? std::string() : std::string(w[4]);
    c.port = *port;
    // A name that does not decode stays empty and the record is kept, unlike a bad id, key or
    // port.
    if (w[6] != "-")
        if (const auto name = security::base64UrlDecode(w[6])) c.name.assign(name->begin(), name->end());
    return c;
}

}  // namespace

std::optional<ReceiverCredentials> parseReceiverFile(std::string_view text, std::string* error) {
    std::size_t start = 0;
    bool first = true, haveDevice = false;
    ReceiverCredentials result;
    // `<=` gives empty text one pass, so it fails the first-line check. After the last line
    // `start` is size + 1, which ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        start = end + 1;
        const auto words = splitWords(line);
        if (first) {
            first = false;
            if (words.size() != 2 || words[0] != "tidewarden-receiver" || words[1] != "1") {
                if (error) *error = "unrecognised receiver store format";
                return std::nullopt;
            }
            continue;
        }
        if (words.empty()) continue;
        if (words[0] == "device" && words.size() >= 2 && !haveDevice) {
            // The first valid device line wins. A malformed one leaves haveDevice false, so a
            // later line can still supply the id.
            haveDevice = hexField(words[1], result.deviceId);
        } else if (words[0] == "computer") {
            // When two lines share a sender id, the later one's values replace the earlier one's.
            if (auto c = parseComputer(words)) rememberComputer(result, *c);
        }
    }
    if (!haveDevice) {
        if (error) *error = "the receiver store has no device id";
        return std::nullopt;
    }
    return result;
}

std::string formatReceiverFile(const ReceiverCredentials& credentials) {
    std::ostringstream out;
    out << kHeader << "\n";
    out << "device " << security::toHex(credentials.deviceId.data(), credentials.deviceId.size()) << "\n";
    for (const auto& c : credentials.computers) {
        // Whitespace in the host would add words to the line and shift the port and name, so such
        // a host is written as "-" and reads back empty. The name needs no such check, since
        // base64url contains no blanks.
        const bool plainHost = !c.host.empty() && c.host.find_first_of(" \t\r\n") == std::string::npos;
        out << "computer " << security::toHex(c.senderId.data(), c.senderId.size()) << ' '
            << security::toHex(c.fingerprint.data(), c.fingerprint.size()) << ' '
            << security::toHex(c.key.data(), c.key.size()) << ' ' << (plainHost ? c.host : "-") << ' ' << c.port << ' '
            << (c.name.empty()
                    ? std::string("-")
                    : security::base64UrlEncode(reinterpret_cast<const std::uint8_t*>(c.name.data()), c.name.size()))
            << "\n";
    }
    return out.str();
}

std::string defaultReceiverStorePath() { return base::configFolder() + "/receiver"; }

namespace {

enum class Read { ok, missing, failed };

// Reads and parses the file; the caller holds the lock.
Read readLocked(const std::string& path, std::optional<ReceiverCredentials>& credentials, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Kept apart from other open errors because the callers answer `missing` by writing a
        // file; a permission error must not lead to that.
        if (errno == ENOENT) return Read::missing;
        if (error) *error = "cannot open the receiver store " + path + ": " + std::strerror(errno);
        return Read::failed;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    credentials = parseReceiverFile(text.str(), &why);
    if (credentials) return Read::ok;
    if (error) *error = "cannot read the receiver store " + path + ": " + why;
    return Read::failed;
}

// Writes path + ".tmp" and renames it over the file; the caller holds the lock (which also made
// the folders).
bool writeLocked(const std::string& path, const ReceiverCredentials& credentials, std::string* error) {
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the file in one step.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = formatReceiverFile(credentials);
    // The mode passed to open counts only when it creates the file. This also narrows a leftover
    // temporary file, before any key is written to it.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may accept only part of the text, so each round continues at `done`.
    while (ok && done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // fsync and close stand left of `&& ok` so that they run even after an earlier failure and the
    // descriptor is released. Flushing before the rename keeps the final name from pointing at
    // data not yet on disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The rename is tried only when every earlier step succeeded; otherwise the previous file
    // stays as it was.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = "cannot save the receiver store " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<ReceiverCredentials> loadOrCreateReceiverStore(const std::string& path, std::string* error) {
    security::StoreFileLock lock(path, error);
    if (!lock.held()) return std::nullopt;
    std::optional<ReceiverCredentials> stored;
    switch (readLocked(path, stored, error)) {
        case Read::ok: return stored;
        case Read::failed: return std::nullopt;
        case Read::missing: break;
    }
    // Made under the lock, so receivers starting at once all end up with this one device id.
    ReceiverCredentials fresh;
    security::randomBytes(fresh.deviceId.data(), fresh.deviceId.size());
    if (!writeLocked(path, fresh, error)) return std::nullopt;
    return fresh;
}

bool saveReceiverStore(const std::string& path, const ReceiverCredentials& credentials, std::string* error) {
    security::StoreFileLock lock(path, error);
    // Nothing is merged here: the file ends up holding exactly `credentials`.
    return lock.held() && writeLocked(path, credentials, error);
}

bool storeComputer(const std::string& path, ReceiverCredentials& credentials, const PairedComputer& computer,
                   std::string* error) {
    // Held until return, so no other holder of the lock can write between the read and the write
    // below.
    security::StoreFileLock lock(path, error);
    if (!lock.held()) return false;
    std::optional<ReceiverCredentials> stored;
    switch (readLocked(path, stored, error)) {
        case Read::ok:
            // The computer knows this receiver by the device id it paired with; a file that names
            // another one belongs to someone else now and keeps its own pairings.
            if (stored->deviceId != credentials.deviceId) {
                if (error) *error = "the receiver store " + path + " was replaced meanwhile (another device id)";
                return false;
            }
            break;
        case Read::failed: return false;
        // With no file to merge into, the caller's copy is the base, which keeps its device id and
        // earlier pairings.
        case Read::missing: stored = credentials; break;
    }
    rememberComputer(*stored, computer);
    if (!writeLocked(path, *stored, error)) return false;
    // Only after the write succeeded, so on failure the caller's copy is unchanged.
    credentials = std::move(*stored);
    return true;
}

void rememberComputer(ReceiverCredentials& credentials, const PairedComputer& computer) {
    for (auto& c : credentials.computers)
        if (c.senderId == computer.senderId) {
            // Replaces the whole entry, old key and address included, and keeps its place in the
            // list.
            c = computer;
            return;
        }
    credentials.computers.push_back(computer);
}

}  // namespace tidewarden::receiver
