#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace tidewarden::plugin {

// Tells the editor when a newer version of the plug-in is published. One object serves every
// editor of the process through juce::SharedResourcePointer<UpdateCheck>: it is made with the
// first editor and destroyed with the last, both on the message thread. At most about once a day
// it fetches a small JSON file from the maker's site on a thread of its own; the answer is kept
// in update-check.json beside the pairing store, so an editor opened again within 24 hours uses
// that and makes no request. Every failure is silent: the editor then simply shows no notice.
//
// The environment variable TIDEWARDEN_UPDATE_URL replaces the version file's address with an
// https:// address of its own (any other value is ignored and the build's address stays), and
// the value "off" turns the check off: no thread, no request, no cache read or written. Tests
// and scripts set it to "off" so that nothing ever tries to reach the maker's site.
class UpdateCheck : public juce::Thread {
public:
    // Guards latestVersion and downloadUrl: the check thread writes them once, the editor reads
    // them about once a second.
    mutable std::mutex lock;
    // The newest published version known, empty if none.
    juce::String latestVersion;
    // Where to download it, empty if unknown.
    juce::String downloadUrl;

    struct Settings {
        juce::String versionFileUrl;  // fetched with GET
        juce::String siteRoot;        // download links are accepted only under this address
        juce::String downloadPage;    // the link when the file names none under siteRoot
        juce::File cacheFile;         // update-check.json
        // Also fetch a plain http:// address on 127.0.0.1 (a test's local server); otherwise only
        // https:// addresses are ever requested.
        bool allowLoopbackHttp = false;
    };

    // A published version and its download link, as accepted from the version file.
    struct Release {
        juce::String version;
        juce::String url;
    };

    // What the editor shows: the newer version and the page that offers it.
    struct AvailableUpdate {
        juce::String version;
        juce::String link;
    };

    // The build's addresses and cache file, with TIDEWARDEN_UPDATE_URL applied (see above).
    UpdateCheck();
    // Reads the cache; starts the check when the cache is missing, damaged or not fresh.
    explicit UpdateCheck(Settings settings);
    // Cancels a request in progress and waits up to 4 s for the thread.
    ~UpdateCheck() override;

    // One check (on the check thread), then the thread ends.
    void run() override;

    // The latest known version and its link, when that version is newer than this build's; the
    // link is downloadUrl, or the built-in download page when that is empty. Any thread.
    std::optional<AvailableUpdate> availableUpdate() const;

    // The addresses compiled into this build, and the cache file beside the pairing store.
    static Settings buildSettings();
    // buildSettings() with a value of TIDEWARDEN_UPDATE_URL applied (null: unset); nullopt when
    // the check is off.
    static std::optional<Settings> settingsFor(const char* updateUrlVariable);

    // Whether `latest` is newer than `current`: both split at "." into parts read like C atoi,
    // compared part by part, a missing part counting as 0.
    static bool isNewerVersion(const juce::String& latest, const juce::String& current);
    // Whether a cache written at `checkedMs` is still good at `nowMs` (both milliseconds since
    // 1970): less than 24 hours old and not in the future.
    static bool isCacheFresh(juce::int64 checkedMs, juce::int64 nowMs);
    // `url` when it is a plain https:// link on the site of `siteRoot` and under it
    // (BrowserLink::isPlainLink), else `downloadPage`.
    static juce::String acceptedDownloadUrl(const juce::String& url, const juce::String& siteRoot,
                                            const juce::String& downloadPage);
    // The version file's bytes as a release: nullopt for anything but a JSON object of at most
    // kMaxFileBytes whose "version" is a string of digits and dots; the "url" as accepted above.
    static std::optional<Release> parseVersionFile(std::string_view bytes, const juce::String& siteRoot,
                                                   const juce::String& downloadPage);

    // The cache file's bytes as a release, when they are a JSON object written less than 24 hours
    // before `nowMs` (as isCacheFresh) whose "version" is digits and dots; its "url" as accepted
    // above, an empty one kept empty. nullopt for anything else (read as no cache).
    static std::optional<Release> parseCache(std::string_view bytes, juce::int64 nowMs, const juce::String& siteRoot,
                                             const juce::String& downloadPage);

    // The most either file may hold; anything longer counts as damaged.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;

private:
    explicit UpdateCheck(std::optional<Settings> settings);
    std::optional<std::string> fetchVersionFile();
    void writeCache(const Release& release, juce::int64 checkedMs) const;

    const bool enabled;
    const Settings settings;
    // The request in progress, so that the destructor can cancel it (guarded by streamLock).
    std::mutex streamLock;
    juce::WebInputStream* activeStream = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdateCheck)
};

}  // namespace tidewarden::plugin
