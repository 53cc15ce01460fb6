#include "plugin/UpdateCheck.h"

#include "base/ConfigFolder.h"
#include "plugin/BrowserLink.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace tidewarden::plugin {

namespace {

constexpr const char* kThreadName = "Tidewarden update check";
constexpr int kConnectionTimeoutMs = 3000;
constexpr int kMaxRedirects = 3;
constexpr int kStopTimeoutMs = 4000;
constexpr std::uint64_t kCacheLifetimeMs = 24 * 60 * 60 * 1000;

// The version file and the cache are flat objects; deeper nesting is refused before JUCE's
// recursive parser could run out of stack on a file of brackets.
constexpr int kMaxJsonDepth = 8;
// JUCE's parser sums the digits of a number in a 64-bit integer without a check for overflow.
constexpr int kMaxJsonDigits = 18;

// Milliseconds since 1970-01-01 UTC.
juce::int64 currentTimeMs() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<juce::int64>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// A version part's number, read like C atoi (leading digits, 0 when there are none), but
// saturating instead of overflowing.
juce::int64 partNumber(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
    constexpr juce::int64 kLimit = std::numeric_limits<juce::int64>::max() / 10 - 10;
    juce::int64 value = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
        value = value > kLimit ? kLimit : value * 10 + (part[i] - '0');
    return negative ? -value : value;
}

std::vector<juce::int64> versionParts(const juce::String& version) {
    const std::string text = version.toStdString();
    std::vector<juce::int64> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(partNumber(std::string_view(text).substr(start, dot - start)));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool isVersionText(const juce::String& version) { return version.isNotEmpty() && version.containsOnly("0123456789."); }

// Whether JUCE's JSON parser can take `text` safely: no NUL (it would end the text early), valid
// UTF-8, and neither deep nesting nor very long numbers outside strings. Strings are skipped as
// the parser reads them, in double or single quotes with backslash escapes.
bool isSafeJsonText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    if (!juce::CharPointer_UTF8::isValidString(text.data(), static_cast<int>(text.size()))) return false;
    int depth = 0, digits = 0;
    char quote = 0;
    bool escaped = false;
    for (const char c : text) {
        if (quote != 0) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == quote) quote = 0;
            continue;
        }
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > kMaxJsonDigits) return false;
        if (c == '"' || c == '\'') quote = c;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The JSON object in `bytes`, or nullopt for anything else (too long, not text, not an object).
std::optional<juce::var> parseJsonObject(std::string_view bytes) {
    if (bytes.size() > UpdateCheck::kMaxFileBytes || !isSafeJsonText(bytes)) return std::nullopt;
    juce::var parsed;
    const auto text = juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size()));
    if (juce::JSON::parse(text, parsed).failed() || !parsed.isObject()) return std::nullopt;
    return parsed;
}

juce::String stringMember(const juce::var& object, const char* name) {
    const auto& value = object[name];
    return value.isString() ? value.toString() : juce::String();
}

juce::int64 integerMember(const juce::var& object, const char* name) {
    const auto& value = object[name];
    if (value.isInt() || value.isInt64()) return static_cast<juce::int64>(value);
    // A double outside the 64-bit range would make the conversion undefined.
    if (value.isDouble()) {
        const double number = value;
        if (number > -9.0e18 && number < 9.0e18) return static_cast<juce::int64>(number);
    }
    return 0;
}

// At most `limit` bytes from `in`, up to its end; nullopt when there are more, or when
// `shouldStop` says to give up between two reads.
std::optional<std::string> readAtMost(juce::InputStream& in, std::size_t limit,
                                      const std::function<bool()>& shouldStop) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        if (shouldStop && shouldStop()) return std::nullopt;
        const int count = in.read(chunk, static_cast<int>(sizeof chunk));
        if (count <= 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(count));
        if (bytes.size() > limit) return std::nullopt;
    }
}

// The cache's text, when it is a regular file of at most kMaxFileBytes that can be read. A FIFO
// or a device at that path is never opened: reading it could block the message thread.
std::optional<std::string> readCacheFile(const juce::File& file) {
    std::error_code error;
    const std::filesystem::path path(file.getFullPathName().toStdString());
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    juce::FileInputStream in(file);
    if (!in.openedOk()) return std::nullopt;
    auto bytes = readAtMost(in, UpdateCheck::kMaxFileBytes, {});
    if (!in.getStatus().wasOk()) return std::nullopt;
    return bytes;
}

// The fresh, well-formed cache in `file`, if there is one.
std::optional<UpdateCheck::Release> readCache(const juce::File& file, juce::int64 nowMs, const juce::String& siteRoot,
                                              const juce::String& downloadPage) {
    const auto text = readCacheFile(file);
    if (!text) return std::nullopt;
    return UpdateCheck::parseCache(*text, nowMs, siteRoot, downloadPage);
}

// Creates `folder` and every missing folder above it, private to the user as the pairing store
// makes them: the Tidewarden folder also holds the computer's keys.
bool makePrivateFolder(const juce::File& folder) {
    if (folder.isDirectory()) return true;
    const auto parent = folder.getParentDirectory();
    if (parent == folder || !makePrivateFolder(parent)) return false;
    return ::mkdir(folder.getFullPathName().toRawUTF8(), 0700) == 0 || folder.isDirectory();
}

bool isFetchable(const juce::String& address, bool allowLoopbackHttp) {
    if (address.startsWithIgnoreCase("https://")) return true;
    return allowLoopbackHttp && (address.startsWith("http://127.0.0.1:") || address.startsWith("http://127.0.0.1/"));
}

juce::File absoluteFile(const std::string& path) {
    const juce::String text(juce::CharPointer_UTF8(path.c_str()));
    return juce::File::isAbsolutePath(text) ? juce::File(text)
                                            : juce::File::getCurrentWorkingDirectory().getChildFile(text);
}

}  // namespace

UpdateCheck::UpdateCheck() : UpdateCheck(settingsFor(std::getenv("TIDEWARDEN_UPDATE_URL"))) {}

UpdateCheck::UpdateCheck(Settings settingsToUse) : UpdateCheck(std::optional<Settings>(std::move(settingsToUse))) {}

UpdateCheck::UpdateCheck(std::optional<Settings> settingsToUse)
    : juce::Thread(kThreadName),
      enabled(settingsToUse.has_value()),
      settings(settingsToUse ? std::move(*settingsToUse) : buildSettings()) {
    if (!enabled) return;
    // Message thread. A fresh cache is used without a request, but checked like the version
    // file: anyone who can write the file can write anything into it.
    if (const auto cached = readCache(settings.cacheFile, currentTimeMs(), settings.siteRoot, settings.downloadPage)) {
        const std::lock_guard<std::mutex> guard(lock);
        latestVersion = cached->version;
        downloadUrl = cached->url;
        return;
    }
    startThread(juce::Thread::Priority::low);
}

UpdateCheck::~UpdateCheck() {
    // Message thread. A server that answers slowly would hold the last editor's closing for the
    // whole wait (and then JUCE would kill the thread): cancel the request so the check ends now.
    signalThreadShouldExit();
    {
        const std::lock_guard<std::mutex> guard(streamLock);
        if (activeStream != nullptr) activeStream->cancel();
    }
    stopThread(kStopTimeoutMs);
}

void UpdateCheck::run() {
    // Check thread. A failed check stores and writes nothing, so the next process tries again.
    if (!isFetchable(settings.versionFileUrl, settings.allowLoopbackHttp)) return;
    const auto body = fetchVersionFile();
    if (!body) return;
    const auto release = parseVersionFile(*body, settings.siteRoot, settings.downloadPage);
    if (!release) return;
    {
        const std::lock_guard<std::mutex> guard(lock);
        latestVersion = release->version;
        downloadUrl = release->url;
    }
    writeCache(*release, currentTimeMs());
}

std::optional<std::string> UpdateCheck::fetchVersionFile() {
    // The GET that URL::createInputStream would make, on a stream the destructor can cancel.
    juce::WebInputStream stream(juce::URL(settings.versionFileUrl), false);
    stream.withConnectionTimeout(kConnectionTimeoutMs).withNumRedirectsToFollow(kMaxRedirects);
    {
        const std::lock_guard<std::mutex> guard(streamLock);
        if (threadShouldExit()) return std::nullopt;
        activeStream = &stream;
    }
    const juce::ErasedScopeGuard forget([this] {
        const std::lock_guard<std::mutex> guard(streamLock);
        activeStream = nullptr;
    });
    if (!stream.connect(nullptr) || stream.isError() || threadShouldExit()) return std::nullopt;
    const int status = stream.getStatusCode();
    if (status < 200 || status > 299) return std::nullopt;
    auto body = readAtMost(stream, kMaxFileBytes, [this] { return threadShouldExit(); });
    // A connection lost or cancelled part-way leaves the stream in error: a body cut short is no answer.
    if (stream.isError()) return std::nullopt;
    return body;
}

void UpdateCheck::writeCache(const Release& release, juce::int64 checkedMs) const {
    // Check thread. A cache that cannot be written is no failure: the next process checks again.
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    object->setProperty("checked", checkedMs);
    object->setProperty("version", release.version);
    object->setProperty("url", release.url);
    if (!makePrivateFolder(settings.cacheFile.getParentDirectory())) return;
    // JUCE's JSON text already ends its lines with CR LF; "\r\n" keeps them (the default would
    // strip the CRs).
    settings.cacheFile.replaceWithText(juce::JSON::toString(juce::var(object.get())), false, false, "\r\n");
}

std::optional<UpdateCheck::AvailableUpdate> UpdateCheck::availableUpdate() const {
    const std::lock_guard<std::mutex> guard(lock);
    if (latestVersion.isEmpty() || !isNewerVersion(latestVersion, JucePlugin_VersionString)) return std::nullopt;
    return AvailableUpdate{latestVersion, downloadUrl.isNotEmpty() ? downloadUrl : settings.downloadPage};
}

UpdateCheck::Settings UpdateCheck::buildSettings() {
    Settings built;
    built.versionFileUrl = TIDEWARDEN_UPDATE_URL;
    built.siteRoot = TIDEWARDEN_UPDATE_SITE;
    built.downloadPage = TIDEWARDEN_UPDATE_DOWNLOAD;
    built.cacheFile = absoluteFile(tidewarden::base::configFolder()).getChildFile("update-check.json");
    return built;
}

std::optional<UpdateCheck::Settings> UpdateCheck::settingsFor(const char* updateUrlVariable) {
    const auto value = juce::String(juce::CharPointer_UTF8(updateUrlVariable ? updateUrlVariable : "")).trim();
    if (value.equalsIgnoreCase("off")) return std::nullopt;
    auto result = buildSettings();
    // Only an https:// address replaces the build's; anything else (a typo, plain http) is
    // ignored rather than sending the request somewhere unprotected.
    if (value.startsWithIgnoreCase("https://")) result.versionFileUrl = value;
    return result;
}

bool UpdateCheck::isNewerVersion(const juce::String& latest, const juce::String& current) {
    const auto a = versionParts(latest), b = versionParts(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const juce::int64 left = i < a.size() ? a[i] : 0, right = i < b.size() ? b[i] : 0;
        if (left != right) return right < left;
    }
    return false;
}

bool UpdateCheck::isCacheFresh(juce::int64 checkedMs, juce::int64 nowMs) {
    // Taken as unsigned, a time in the future is a huge age.
    return checkedMs > 0 &&
           static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(checkedMs) < kCacheLifetimeMs;
}

juce::String UpdateCheck::acceptedDownloadUrl(const juce::String& url, const juce::String& siteRoot,
                                              const juce::String& downloadPage) {
    return BrowserLink::isPlainLink(url, siteRoot) ? url : downloadPage;
}

std::optional<UpdateCheck::Release> UpdateCheck::parseCache(std::string_view bytes, juce::int64 nowMs,
                                                            const juce::String& siteRoot,
                                                            const juce::String& downloadPage) {
    const auto cache = parseJsonObject(bytes);
    if (!cache || !isCacheFresh(integerMember(*cache, "checked"), nowMs)) return std::nullopt;
    // A version that is not digits and dots would put text of the file's choosing into the
    // editor's notice: the cache is damaged. An empty link stays empty (the editor offers the
    // download page); any other is accepted like the version file's.
    const auto version = stringMember(*cache, "version");
    if (!isVersionText(version)) return std::nullopt;
    const auto url = stringMember(*cache, "url");
    return Release{version, url.isEmpty() ? url : acceptedDownloadUrl(url, siteRoot, downloadPage)};
}

std::optional<UpdateCheck::Release> UpdateCheck::parseVersionFile(std::string_view bytes, const juce::String& siteRoot,
                                                                  const juce::String& downloadPage) {
    const auto object = parseJsonObject(bytes);
    if (!object) return std::nullopt;
    const auto version = stringMember(*object, "version").trim();
    if (!isVersionText(version)) return std::nullopt;
    return Release{version, acceptedDownloadUrl(stringMember(*object, "url").trim(), siteRoot, downloadPage)};
}

}  // namespace tidewarden::plugin
