// The update check: its rules as pure functions, then whole checks against a local web server on
// 127.0.0.1 (update_check_server.py) with a cache file in a folder of the test's own. Nothing
// here reaches beyond this machine.

#include "plugin/UpdateCheck.h"

#include "plugin/BrowserLink.h"
#include "tests/support/ChildProcess.h"
#include "tests/plugin/JuceTestEnvironment.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tidewarden::plugin;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tidewarden::test::ChildProcess;
using tidewarden::test::ScopedEnv;

const juce::String kSite = "https://tidewarden.app/";
// The link that takes the place of a refused one. No table serves or caches this address as its
// own link, so finding it in a result shows that the replacement took place.
const juce::String kPage = "https://tidewarden.app/Tidewarden/download";
// 3,600,000 ms. Being 64 bits wide it can be multiplied and taken from a time in milliseconds
// directly: 24 * kHourMs is 86,400,000, the age at which a cache is no longer fresh.
constexpr juce::int64 kHourMs = 60 * 60 * 1000;

juce::int64 nowMs() { return juce::Time::currentTimeMillis(); }

// Pastes its arguments in without escaping, so a quote or a backslash in them would change the
// JSON itself. The time goes in as a bare number, as a cache holds it; the text "soon" in its
// place is one of the damaged caches below.
std::string cacheJson(juce::int64 checked, const std::string& version, const std::string& url) {
    return "{\"checked\": " + std::to_string(checked) + ", \"version\": \"" + version + "\", \"url\": \"" + url + "\"}";
}

// The same layout without the time, and again without escaping. Its exact length matters to the
// size-limit case, which pads this text to the last permitted byte.
std::string versionJson(const std::string& version, const std::string& url) {
    return "{\"version\": \"" + version + "\", \"url\": \"" + url + "\"}";
}

// ---- rules ---------------------------------------------------------------------------------

TEST(UpdateCheckRules, ComparesVersionsPartByPartAsNumbers) {
    // The order of the two versions matters: the row asks whether the first is newer than the
    // second, and equal versions are not newer.
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    };
    // The first part that differs decides: "0.2" beats "0.1.8" at 2 > 1, and the 8 is never
    // needed. "x.5" reads as 0.5 and wins the same way at 5 > 1, while "0..9" reads as 0.0.9 and
    // loses at 0 < 1. "0.1.8-beta" reads as 0.1.8 and is therefore equal. The very long number
    // does not fit in 64 bits and must still count as large, not wrap round to something small. An
    // empty version is 0.
    const Case cases[] = {
        {"0.1.10", "0.1.8", true},  // 10 > 8 as numbers, not as text
        {"0.1.8", "0.1.8", false},      {"0.1.7", "0.1.8", false},
        {"0.2", "0.1.8", true},         {"0.1.8.0", "0.1.8", false},  // a missing part counts as 0
        {"0.1.8.1", "0.1.8", true},     {"0.1", "0.1.8", false},
        {"1", "0.1.8", true},           {"0.01.08", "0.1.8", false},  // leading zeros change nothing
        {"0.1.9", "0.1.10", false},     {"0..9", "0.1.8", false},     // an empty part is 0
        {"0.1.9x", "0.1.8", true},                                    // leading digits only, like atoi
        {"x.5", "0.1.8", true},                                       // no digits: 0
        {"0.1.8-beta", "0.1.8", false}, {"99999999999999999999999.0", "0.1.8", true},
        {"", "0.1.8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCheck::isNewerVersion(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(UpdateCheckRules, CacheIsFreshForLessThanADayAndNeverFromTheFuture) {
    // A fixed moment handed in as "now" keeps the clock out of the test, so the two sides of a
    // limit can be tried one millisecond apart.
    const juce::int64 now = 1'700'000'000'000;
    struct Case {
        const char* name;
        juce::int64 checked;
        bool fresh;
    };
    // Fresh means 0 <= now - checked < 86,400,000. An age of 86,399,999 passes and 86,400,000 does
    // not; an age of -1, a check from the future, fails at the lower end. Without that lower end,
    // a clock once set ahead would keep a cache in use until the time caught up. Zero and negative
    // times need no rule of their own, being far older than a day.
    const Case cases[] = {
        {"just now", now, true},
        {"23 hours ago", now - 23 * kHourMs, true},
        {"1 ms short of a day", now - 24 * kHourMs + 1, true},
        {"exactly 24 hours ago", now - 24 * kHourMs, false},
        {"two days ago", now - 48 * kHourMs, false},
        {"1 ms in the future", now + 1, false},
        {"an hour in the future", now + kHourMs, false},
        {"zero", 0, false},
        {"negative", -1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateCheck::isCacheFresh(c.checked, now), c.fresh) << c.name;
}

// The function answers with a link in both outcomes, the given one or the download page, so its
// caller has no refusal to handle.
TEST(UpdateCheckRules, AcceptsDownloadLinksOnlyUnderTheSiteRoot) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://tidewarden.app/Tidewarden/0.2.0", true},
        {"https://tidewarden.app/", true},
        {"https://tidewarden.app", false},
        {"https://tidewarden.app.example.com/x", false},
        {"https://example.com/https://tidewarden.app/", false},
        {"HTTPS://TIDEWARDEN.APP/x", false},  // the scheme in lower case only
        {"http://tidewarden.app/x", false},
        {"", false},
        {"https://tidewarden.app/$(touch${IFS}marker)", false},
    };
    // An accepted link must come back unchanged, letter for letter; a refused one must come back
    // as kPage, not as an empty string.
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCheck::acceptedDownloadUrl(c.url, kSite, kPage), c.accepted ? juce::String(c.url) : kPage)
            << c.url;
}

// Every address the editor hands to the browser passes this check: an https:// address whose host
// part is exactly the maker's, made of plain URL characters only.
TEST(UpdateCheckRules, LinksArePlainHttpsAddressesOnTheMakersHost) {
    // Fills a link up to the limit: the row puts it after an address as long as kSite, which makes
    // kMaxLength characters in total. The next row adds one "a" and is one character too long.
    const std::string longPath(static_cast<std::size_t>(BrowserLink::kMaxLength - kSite.length()), 'a');
    struct Case {
        // A std::string here, since some rows are built at run time and others hold raw bytes
        // outside ASCII.
        std::string url;
        bool accepted;
    };
    // A percent sign needs two hex digits after it: "%20" and "%2F" pass, "%zz" and "%4" do not.
    // An "@" is fine in the path but not before it, where it would make "tidewarden.app" a user
    // name and "evil.example" the host. A port is refused even when it is 443, the usual one for
    // https. The direction override is written as two literals because the "e" of "exe.txt" would
    // otherwise be read as one more hex digit of the escape.
    const std::vector<Case> cases = {
        {"https://tidewarden.app/Tidewarden/download", true},
        {"https://tidewarden.app/iphone", true},
        {"https://tidewarden.app/", true},
        {"https://TideWarden.APP/x", true},  // a host name has no letter case
        {"https://tidewarden.app/Tidewarden/0.2.0?from=0.1.8&os=linux+x64#notes", true},
        {"https://tidewarden.app/a%20b%2Fc", true},
        {"https://tidewarden.app/~user/a-b_c.d,e:f@g=h", true},
        {"https://tidewarden.app/" + longPath, true},
        {"https://tidewarden.app/" + longPath + "a", false},  // longer than kMaxLength
        // Shell and command-line text of every kind.
        {"https://tidewarden.app/$(touch${IFS}marker)", false},
        {"https://tidewarden.app/$HOME", false},
        {"https://tidewarden.app/`touch marker`", false},
        {"https://tidewarden.app/\"x\"", false},
        {"https://tidewarden.app/'x'", false},
        {"https://tidewarden.app/a b", false},
        {"https://tidewarden.app/a\\b", false},
        {"https://tidewarden.app/<script>", false},
        {"https://tidewarden.app/a;touch", false},
        {"https://tidewarden.app/a|b", false},
        {"https://tidewarden.app/(x)", false},
        {"https://tidewarden.app/*", false},
        {"https://tidewarden.app/!x", false},
        {"https://tidewarden.app/{a,b}", false},
        {"https://tidewarden.app/[x]", false},
        {"https://tidewarden.app/a^b", false},
        {"https://tidewarden.app/a\nb", false},
        {"https://tidewarden.app/a\tb", false},
        {"https://tidewarden.app/a\rb", false},
        {"https://tidewarden.app/a\x7f", false},
        {"https://tidewarden.app/caf\xc3\xa9", false},  // non-ASCII
        {"https://tidewarden.app/\xe2\x80\xae"
         "exe.txt",
         false},  // a direction override
        {"https://tidewarden.app/%zz", false},
        {"https://tidewarden.app/%4", false},
        {" https://tidewarden.app/", false},
        {"https://tidewarden.app/ ", false},
        // Other places that start like ours or name ours.
        {"https://tidewarden.app.evil.example/", false},
        {"https://user@evil/", false},
        {"https://tidewarden.app@evil.example/", false},
        {"https://evil.example@tidewarden.app/", false},
        {"https://tidewarden.app:443/", false},
        {"https://tidewarden.app:8443/x", false},
        {"https://evil.example/tidewarden.app/", false},
        {"https://evil.example/?https://tidewarden.app/", false},
        {"https:///tidewarden.app/", false},
        {"https://tidewarden.app", false},  // no path under the site root
        {"https://tidewarden.app?x=/", false},
        {"https://tidewarden.app#/", false},
        {"https://tidewarden.app.", false},
        // Other schemes.
        {"http://tidewarden.app/", false},
        {"HTTPS://tidewarden.app/", false},
        {"javascript:alert(1)//https://tidewarden.app/", false},
        {"javascript://tidewarden.app/%0Aalert(1)", false},
        {"file:///etc/passwd", false},
        {"//tidewarden.app/", false},
        {"-https://tidewarden.app/", false},
        {"", false},
    };
    // Decoded as UTF-8 with an explicit length, because a juce::String made from a plain char
    // pointer expects ASCII and some rows are not.
    for (const auto& c : cases)
        EXPECT_EQ(BrowserLink::isPlainLink(juce::String::fromUTF8(c.url.data(), static_cast<int>(c.url.size())), kSite),
                  c.accepted)
            << c.url;
}

// The root may have a path of its own, and a link must then lie below that path, not just on the
// same host.
TEST(UpdateCheckRules, LinksStayUnderTheSiteRootsPath) {
    struct Case {
        const char* url;
        const char* siteRoot;
        bool accepted;
    };
    // Letter case counts in the path, unlike in the host: "/tidewarden/" is not "/Tidewarden/". In
    // the last rows link and root agree with each other, yet nothing passes, because the root is
    // held to the rules for links too: https, a slash after the host, no user part.
    const Case cases[] = {
        {"https://tidewarden.app/Tidewarden/download", "https://tidewarden.app/Tidewarden/", true},
        {"https://tidewarden.app/iphone", "https://tidewarden.app/Tidewarden/", false},
        {"https://tidewarden.app/tidewarden/download", "https://tidewarden.app/Tidewarden/", false},
        // A site root that is not itself a plain https:// address accepts nothing.
        {"http://tidewarden.app/x", "http://tidewarden.app/", false},
        {"https://tidewarden.app/x", "https://tidewarden.app", false},
        {"https://tidewarden.app/x", "", false},
        {"https://evil.example/x", "https://tidewarden.app@evil.example/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrowserLink::isPlainLink(c.url, c.siteRoot), c.accepted) << c.url << " under " << c.siteRoot;
}

// The cache is read as warily as the version file: it is a file anyone with the user's rights
// can write, and its link goes to the browser.
TEST(UpdateCheckRules, ACacheIsCheckedLikeTheVersionFile) {
    const juce::int64 now = 1'700'000'000'000;
    // One hour old, well inside the day, so that in the rows using it the age is never the reason
    // for a refusal.
    const juce::int64 fresh = now - kHourMs;
    struct Case {
        const char* name;
        std::string bytes;
        // Empty when the whole cache is refused. A release with kPage in it means that the version
        // was kept and just the link replaced.
        std::optional<UpdateCheck::Release> expected;
    };
    // A bad link costs the link, a bad version costs the record: without a version there is
    // nothing to compare. An empty link stays empty here, whereas parseVersionFile turns it into
    // the download page; availableUpdate makes up for that when the notice is asked for.
    const std::vector<Case> cases = {
        {"a good one", cacheJson(fresh, "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"),
         UpdateCheck::Release{"0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"}},
        {"a command in the link", cacheJson(fresh, "99.0.0", "https://tidewarden.app/$(touch${IFS}marker)"),
         UpdateCheck::Release{"99.0.0", kPage}},
        {"backquotes in the link", cacheJson(fresh, "99.0.0", "https://tidewarden.app/`touch marker`"),
         UpdateCheck::Release{"99.0.0", kPage}},
        {"another site", cacheJson(fresh, "99.0.0", "https://tidewarden.app.evil.example/"),
         UpdateCheck::Release{"99.0.0", kPage}},
        {"a user part", cacheJson(fresh, "99.0.0", "https://tidewarden.app@evil.example/"),
         UpdateCheck::Release{"99.0.0", kPage}},
        {"plain http", cacheJson(fresh, "99.0.0", "http://tidewarden.app/x"), UpdateCheck::Release{"99.0.0", kPage}},
        {"javascript", cacheJson(fresh, "99.0.0", "javascript:alert(1)"), UpdateCheck::Release{"99.0.0", kPage}},
        {"no link", cacheJson(fresh, "0.2.0", ""), UpdateCheck::Release{"0.2.0", ""}},
        {"words in the version", cacheJson(fresh, "99.0.0 \u00b7 Download now from evil.example", kSite.toStdString()),
         std::nullopt},
        {"empty version", cacheJson(fresh, "", kSite.toStdString()), std::nullopt},
        {"a day old", cacheJson(now - 24 * kHourMs, "0.2.0", kSite.toStdString()), std::nullopt},
        {"not an object", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        // Takes the bytes and the time as arguments, so neither a file nor the clock is involved.
        // Reading the file itself is tried in the server tests.
        const auto release = UpdateCheck::parseCache(c.bytes, now, kSite, kPage);
        EXPECT_EQ(release.has_value(), c.expected.has_value()) << c.name;
        // A difference between the two has been reported by the line above; going on would
        // dereference an empty optional.
        if (!release || !c.expected) continue;
        EXPECT_EQ(release->version, c.expected->version) << c.name;
        EXPECT_EQ(release->url, c.expected->url) << c.name;
    }
}

TEST(UpdateCheckRules, ParsesOnlyAnObjectWithAVersionOfDigitsAndDots) {
    const std::string big(UpdateCheck::kMaxFileBytes, ' ');
    // Cutting as many spaces off the padding as the object has bytes makes the sum exactly
    // kMaxFileBytes. White space after an object is valid JSON, so the size alone separates this
    // row from the one with a further space.
    const std::string withinLimit = versionJson("0.2.0", "") + big.substr(versionJson("0.2.0", "").size());
    struct Case {
        const char* name;
        std::string body;
        std::optional<UpdateCheck::Release> expected;
    };
    // The brackets inside a string must not count as nesting, and the escaped quote before them
    // must not be taken for the string's end. The deep nesting row has 26 characters before its
    // kMaxFileBytes - 30 brackets, 4 bytes under the limit, so it is not refused for its size. The
    // NUL row must fail as well: a parser that stops at the NUL would see a good object and miss
    // what follows. The 40-digit number is valid JSON but fits no 64-bit integer, and it spoils
    // the file although nothing uses "n".
    const std::vector<Case> cases = {
        {"published", versionJson("0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"),
         UpdateCheck::Release{"0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"}},
        {"trimmed", versionJson(" 0.2.0 ", " https://tidewarden.app/x "),
         UpdateCheck::Release{"0.2.0", "https://tidewarden.app/x"}},
        {"foreign link", versionJson("0.2.0", "https://example.com/"), UpdateCheck::Release{"0.2.0", kPage}},
        {"empty link", versionJson("0.2.0", ""), UpdateCheck::Release{"0.2.0", kPage}},
        {"no link", R"({"version": "0.2.0"})", UpdateCheck::Release{"0.2.0", kPage}},
        {"link not a string", R"({"version": "0.2.0", "url": 5})", UpdateCheck::Release{"0.2.0", kPage}},
        {"brackets inside strings", R"({"version": "0.2.0", "x": "\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
         UpdateCheck::Release{"0.2.0", kPage}},
        {"exactly the size limit", withinLimit, UpdateCheck::Release{"0.2.0", kPage}},
        {"one byte over the limit", withinLimit + " ", std::nullopt},
        {"letters and a hyphen", versionJson("1.0-beta", kSite.toStdString()), std::nullopt},
        {"space inside", versionJson("1.0 1", ""), std::nullopt},
        {"empty version", versionJson("", ""), std::nullopt},
        {"version not a string", R"({"version": 2})", std::nullopt},
        {"no version", R"({"url": "https://tidewarden.app/x"})", std::nullopt},
        {"array", R"(["0.2.0"])", std::nullopt},
        {"cut short", R"({"version": "0.2.0")", std::nullopt},
        {"not JSON", "<html>not found</html>", std::nullopt},
        {"empty", "", std::nullopt},
        {"NUL after the object", std::string(R"({"version": "0.2.0"})") + '\0' + "junk", std::nullopt},
        {"invalid UTF-8", "{\"version\": \"0.2.0\", \"url\": \"https://tidewarden.app/\xff\xfe\"}", std::nullopt},
        {"deep nesting", R"({"version": "0.2.0", "x": )" + std::string(UpdateCheck::kMaxFileBytes - 30, '['),
         std::nullopt},
        {"40-digit number", R"({"version": "0.2.0", "n": )" + std::string(40, '9') + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        // Unlike parseCache it takes no time: a version file carries no date, and its age plays no
        // part.
        const auto release = UpdateCheck::parseVersionFile(c.body, kSite, kPage);
        EXPECT_EQ(release.has_value(), c.expected.has_value()) << c.name;
        if (!release || !c.expected) continue;
        EXPECT_EQ(release->version, c.expected->version) << c.name;
        EXPECT_EQ(release->url, c.expected->url) << c.name;
    }
}

TEST(UpdateCheckRules, BuildAddressesAreHttpsOnTheMakersSite) {
    const auto built = UpdateCheck::buildSettings();
    // This line carries the two after it: addresses that begin with the root are https because the
    // root is.
    EXPECT_TRUE(built.siteRoot.startsWith("https://")) << built.siteRoot;
    EXPECT_TRUE(built.versionFileUrl.startsWith(built.siteRoot)) << built.versionFileUrl;
    EXPECT_TRUE(built.downloadPage.startsWith(built.siteRoot)) << built.downloadPage;
    // The exception for plain http belongs to the test server's settings below and must stay off
    // in a build.
    EXPECT_FALSE(built.allowLoopbackHttp);
}

// The variable moves the place the version file is fetched from and nothing else. The root and the
// download page stay as built, so links in a file from elsewhere are still measured against the
// maker's site.
TEST(UpdateCheckRules, EnvironmentReplacesTheAddressOnlyWithHttpsOrTurnsTheCheckOff) {
    const auto built = UpdateCheck::buildSettings();
    struct Case {
        const char* value;
        // True when no settings at all are expected back, which is how the check is turned off;
        // the row's address is then not compared.
        bool off;
        juce::String versionFileUrl;
    };
    // "off" is recognised with spaces around it and in capitals, but as a whole word: "offline" is
    // just an unusable address. Unusable values leave the built address in place, so a mistyped
    // variable does not silently end the checks. The null row is a variable that is not set.
    const Case cases[] = {
        {nullptr, false, built.versionFileUrl},
        {"", false, built.versionFileUrl},
        {"off", true, {}},
        {" OFF ", true, {}},
        {"https://127.0.0.1:8443/version.json", false, "https://127.0.0.1:8443/version.json"},
        {"http://127.0.0.1:8000/version.json", false, built.versionFileUrl},  // never plain http
        {"ftp://127.0.0.1/version.json", false, built.versionFileUrl},
        {"offline", false, built.versionFileUrl},
    };
    for (const auto& c : cases) {
        const auto settings = UpdateCheck::settingsFor(c.value);
        // A null pointer may not be turned into a std::string, so the unset row gets a name of its
        // own.
        const std::string name = c.value ? c.value : "(unset)";
        EXPECT_EQ(!settings, c.off) << name;
        if (!settings || c.off) continue;
        EXPECT_EQ(settings->versionFileUrl, c.versionFileUrl) << name;
        EXPECT_EQ(settings->siteRoot, built.siteRoot) << name;
        EXPECT_EQ(settings->downloadPage, built.downloadPage) << name;
        EXPECT_FALSE(settings->allowLoopbackHttp) << name;
    }
}

TEST(UpdateCheckRules, CacheLivesBesideThePairingStore) {
    {
        // In a block of its own, so that this value is gone before the next one is set. The
        // settings are built anew on both sides, as the folder is looked up in the environment at
        // each call.
        const ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/tw-config");
        EXPECT_EQ(UpdateCheck::buildSettings().cacheFile.getFullPathName(),
                  "/tmp/tw-config/Tidewarden/update-check.json");
    }
    // Set but empty counts as not set: the path falls back to .config under HOME instead of
    // starting at the root of the file system.
    const ScopedEnv xdg("XDG_CONFIG_HOME", "");
    const ScopedEnv home("HOME", "/tmp/tw-home");
    EXPECT_EQ(UpdateCheck::buildSettings().cacheFile.getFullPathName(),
              "/tmp/tw-home/.config/Tidewarden/update-check.json");
}

// ---- whole checks against a local server --------------------------------------------------

class UpdateCheckServer : public ::testing::Test {
protected:
    // The server reports its port on a line of its output, and waiting for that line also makes
    // sure it is up before a check asks it anything. If the line does not come, the fatal failure
    // here keeps the test body from running with an empty port.
    void SetUp() override {
        fs::create_directories(folder / "www");
        server = std::make_unique<ChildProcess>(
            TIDEWARDEN_PYTHON3,
            std::vector<std::string>{TIDEWARDEN_UPDATE_SERVER, (folder / "www").string(), logPath()});
        const auto line = server->waitForLine("port ", 20s);
        ASSERT_TRUE(line) << server->errors();
        port = *line;
    }
    void TearDown() override {
        // Empty when a test has stopped the server itself, as the one without an answer does.
        if (server) server->stop(5s);
    }

    // Beside the served folder, not in it, so the log is not one of the files that can be
    // requested.
    std::string logPath() const { return (folder / "requests.log").string(); }
    // The same folders below "config" as buildSettings puts below XDG_CONFIG_HOME. The test of
    // "off" depends on this, since its checks find the path through the environment.
    juce::File cacheFile() const {
        return juce::File((folder / "config" / "Tidewarden" / "update-check.json").string());
    }

    // The address is the local server's, but the root and the page are the real site's, so the
    // links in served files are judged as in use. The path comes without its leading slash.
    UpdateCheck::Settings settingsFor(const std::string& path) const {
        UpdateCheck::Settings s;
        s.versionFileUrl = "http://127.0.0.1:" + port + "/" + path;
        s.siteRoot = kSite;
        s.downloadPage = kPage;
        s.cacheFile = cacheFile();
        // The local server speaks plain http, and without this a check would end before making a
        // request.
        s.allowLoopbackHttp = true;
        return s;
    }

    void serve(const std::string& name, const std::string& body) const {
        // Written by length, not as text, so NULs and bytes that are no UTF-8 reach the check as
        // they are.
        juce::File((folder / "www" / name).string()).replaceWithData(body.data(), body.size());
    }
    void writeCache(const std::string& text) const {
        // clear() removes this folder, and a file cannot be written into one that does not exist.
        cacheFile().getParentDirectory().createDirectory();
        cacheFile().replaceWithData(text.data(), text.size());
    }
    // Run before each case of a table. Removing the whole folder also takes away a folder or a
    // FIFO left in the cache file's place, and makes the check create the folder itself. Removing
    // the log starts the count of requests at zero again.
    void clear() const {
        cacheFile().getParentDirectory().deleteRecursively();
        fs::remove(logPath());
    }

    // The lines in the order they were logged. Before the first request there is no log, and the
    // result is then empty rather than an error.
    std::vector<std::string> requests() const {
        juce::StringArray lines;
        juce::File(logPath()).readLines(lines);
        lines.removeEmptyStrings();
        std::vector<std::string> result;
        for (const auto& l : lines) result.push_back(l.toStdString());
        return result;
    }
    // Compares whole lines, polling 200 times with 50 ms between, so it gives up after about 10
    // seconds. The log is written by another process, which leaves nothing to wait on directly.
    bool waitForRequest(const std::string& line) const {
        for (int i = 0; i < 200; ++i) {
            for (const auto& r : requests())
                if (r == line) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits for the check's thread, or returns at once when none is running, as after a check that
    // was turned off. The assertion leaves this function but not the test, which goes on and
    // reports what it finds.
    static void finish(UpdateCheck& check) { ASSERT_TRUE(check.waitForThreadToExit(30000)) << "the check never ended"; }
    // Takes the check's own lock, because its thread may still be at work, as it is in the test of
    // the slow answer. Both values are copied under one lock and so belong together.
    static UpdateCheck::Release stored(UpdateCheck& check) {
        const std::lock_guard<std::mutex> guard(check.lock);
        return {check.latestVersion, check.downloadUrl};
    }

    // Declared first and so destroyed last, after the server that works inside the folder.
    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    std::unique_ptr<ChildProcess> server;
    std::string port;
};

TEST_F(UpdateCheckServer, StoresAndCachesEveryAcceptedAnswer) {
    const std::string thisVersion = JucePlugin_VersionString;
    struct Case {
        const char* name;
        std::string path;  // under the server's root; files are served from "published.json"
        std::string version, url;
        juce::String storedUrl;
        // Separate from what is stored: an answer that is not newer is kept and cached all the
        // same, which spares the next start a request.
        bool notice;  // shown by the editor
    };
    // The versions are compared with the plugin's own, so the rows hold while that is at least
    // 0.1.7 and below 0.1.10. Three redirects are still followed; the fourth is refused in the
    // next test.
    const std::vector<Case> cases = {
        {"newer", "published.json", "0.1.10", "https://tidewarden.app/Tidewarden/0.1.10",
         "https://tidewarden.app/Tidewarden/0.1.10", true},
        {"the same", "published.json", thisVersion, "https://tidewarden.app/x", "https://tidewarden.app/x", false},
        {"older", "published.json", "0.1.7", "https://tidewarden.app/x", "https://tidewarden.app/x", false},
        {"link elsewhere", "published.json", "0.2", "https://example.com/tidewarden.dmg", kPage, true},
        {"empty link", "published.json", "0.2", "", kPage, true},
        {"three redirects", "hops/3/published.json", "0.2", "https://tidewarden.app/x", "https://tidewarden.app/x",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        serve("published.json", versionJson(c.version, c.url));
        // Taken before and after the check, these two times enclose the moment it stamps into the
        // cache, without the test needing to know it exactly.
        const juce::int64 before = nowMs();
        {
            // Lives in a block of its own, so the check has ended and been destroyed before its
            // cache file is read.
            UpdateCheck check(settingsFor(c.path));
            finish(check);
            const auto release = stored(check);
            EXPECT_EQ(release.version, juce::String(c.version));
            EXPECT_EQ(release.url, c.storedUrl);
            const auto update = check.availableUpdate();
            EXPECT_EQ(update.has_value(), c.notice);
            if (update && c.notice) {
                EXPECT_EQ(update->version, juce::String(c.version));
                EXPECT_EQ(update->link, c.storedUrl);
            }
        }
        const juce::int64 after = nowMs();

        juce::MemoryBlock raw;
        if (!cacheFile().loadFileAsData(raw)) {
            // A non-fatal failure and a jump to the next row, where an assertion would end the
            // test and leave the remaining rows untried.
            ADD_FAILURE() << "no cache written";
            continue;
        }
        const std::string text(static_cast<const char*>(raw.getData()), raw.getSize());
        EXPECT_NE(text.find("\r\n"), std::string::npos) << "line ends are CR LF";
        // Once the CR LF pairs are gone, a line feed still found would be one that stood alone.
        EXPECT_EQ(juce::String(text).replace("\r\n", "").indexOfChar('\n'), -1) << "no bare LF";
        const auto cache = juce::JSON::parse(juce::String(text));
        const auto checked = static_cast<juce::int64>(cache["checked"]);
        EXPECT_GE(checked, before);
        EXPECT_LE(checked, after);
        EXPECT_EQ(cache["version"].toString(), juce::String(c.version));
        // The link is cached after it was judged: for the row served with an example.com link the
        // file holds kPage, and the refused address is never written down.
        EXPECT_EQ(cache["url"].toString(), c.storedUrl);
    }
}

TEST_F(UpdateCheckServer, RejectedAnswersStoreAndCacheNothing) {
    // Newer than the plugin, like the version in most of the files here, so wrongly accepting one
    // would show as a notice.
    std::string tenMegabytes = R"({"version": "9.9.9", "url": "https://tidewarden.app/)";
    tenMegabytes.append(10 * 1024 * 1024, 'a');
    tenMegabytes += "\"}";  // well-formed: only its size makes it wrong
    std::string garbage;
    // The same bytes on every run, so a failure can be repeated. As 7919 is odd, 256 steps in a
    // row give each byte value once; the first is 0 and the second 239.
    for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919) & 0xff);
    serve("good.json", versionJson("9.9.9", "https://tidewarden.app/x"));
    serve("malformed.json", R"({"version": "9.9.9", "url": )");
    serve("beta.json", versionJson("1.0-beta", "https://tidewarden.app/x"));
    serve("big.json", tenMegabytes);
    serve("garbage.json", garbage);
    // Begins with a complete, acceptable object. Reading it as a C string would end at the NUL and
    // accept it, so the answer has to be judged by its full length.
    serve("trailing-garbage.json", versionJson("9.9.9", "https://tidewarden.app/x") + '\0' + garbage);

    const std::vector<std::string> paths = {
        "malformed.json",       "beta.json",    "big.json", "garbage.json", "trailing-garbage.json",
        "status/404/good.json",  // an error page that happens to parse
        "status/500/good.json", "missing.json",
        "hops/4/good.json",  // one redirect too many
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        clear();
        {
            UpdateCheck check(settingsFor(path));
            finish(check);
            EXPECT_TRUE(stored(check).version.isEmpty());
            EXPECT_TRUE(stored(check).url.isEmpty());
            EXPECT_FALSE(check.availableUpdate());
        }
        // A refused answer must leave no time stamp either, or the next start would take it for a
        // recent check and not ask again.
        EXPECT_FALSE(cacheFile().exists());
        const auto made = requests();  // redirects add one each
        // Without this a check that never asked would pass too, since it also stores nothing. Just
        // the first line is compared, because redirects add theirs after it.
        EXPECT_TRUE(!made.empty() && made.front() == "GET /" + path) << "the request was made";
    }
}

TEST_F(UpdateCheckServer, NoAnswerStoresAndCachesNothing) {
    serve("good.json", versionJson("9.9.9", "https://tidewarden.app/x"));
    // Built while the server is up, so the address is a real one that has stopped answering.
    const auto settings = settingsFor("good.json");
    server->stop(5s);  // nothing listens on the port any more
    // Tells TearDown that there is nothing left to stop.
    server.reset();
    {
        UpdateCheck check(settings);
        finish(check);
        EXPECT_TRUE(stored(check).version.isEmpty());
        EXPECT_FALSE(check.availableUpdate());
    }
    EXPECT_FALSE(cacheFile().exists());
}

TEST_F(UpdateCheckServer, PlainHttpIsNeverRequestedUnlessAllowed) {
    serve("good.json", versionJson("9.9.9", "https://tidewarden.app/x"));
    auto settings = settingsFor("good.json");
    // The one difference from the settings that work in the other tests, so the missing request
    // can be put down to it. The empty log shows that the address is refused before a connection
    // is made, not after an answer.
    settings.allowLoopbackHttp = false;
    {
        UpdateCheck check(settings);
        finish(check);
        EXPECT_TRUE(stored(check).version.isEmpty());
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(cacheFile().exists());
}

TEST_F(UpdateCheckServer, UsesAFreshCacheAndChecksAgainOtherwise) {
    serve("published.json", versionJson("0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"));
    // Fresh, well-formed and acceptable but for its length: the added spaces alone take it over
    // the limit.
    std::string huge = cacheJson(nowMs(), "9.9.9", "https://tidewarden.app/x");
    huge.append(UpdateCheck::kMaxFileBytes, ' ');
    struct Case {
        const char* name;
        // A function rather than ready text, because it has to run after clear(), and because the
        // ages are counted back from the moment the row is tried.
        std::function<void()> prepare;
        bool request;
        juce::String version, url;  // held afterwards
    };
    // The server offers 0.2.0 while the caches hold other versions, so the version held afterwards
    // shows where it came from. A cache that cannot be used is no error: it leads to one request,
    // as if there were none. The damaged row gives its length of 3, since the text would otherwise
    // end at the NUL in it.
    const std::vector<Case> cases = {
        // A fresh cache is used without a request, its link checked as the version file's is.
        {"an hour old", [&] { writeCache(cacheJson(nowMs() - kHourMs, "9.9.9", "https://tidewarden.app/x")); }, false,
         "9.9.9", "https://tidewarden.app/x"},
        {"an hour old, another site",
         [&] { writeCache(cacheJson(nowMs() - kHourMs, "9.9.9", "https://example.com/x")); }, false, "9.9.9", kPage},
        {"an hour old, a command in the link",
         [&] { writeCache(cacheJson(nowMs() - kHourMs, "99.0.0", "https://tidewarden.app/$(touch${IFS}marker)")); },
         false, "99.0.0", kPage},
        // A version of words is no version: the cache is damaged and the check runs again.
        {"an hour old, words for a version",
         [&] { writeCache(cacheJson(nowMs() - kHourMs, "9.9.9 call us", "https://tidewarden.app/x")); }, true, "0.2.0",
         "https://tidewarden.app/Tidewarden/0.2.0"},
        {"23 hours old", [&] { writeCache(cacheJson(nowMs() - 23 * kHourMs, "0.1.9", "")); }, false, "0.1.9", ""},
        {"24 hours old", [&] { writeCache(cacheJson(nowMs() - 24 * kHourMs, "9.9.9", "https://tidewarden.app/x")); },
         true, "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"},
        {"in the future", [&] { writeCache(cacheJson(nowMs() + kHourMs, "9.9.9", "https://tidewarden.app/x")); }, true,
         "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"},
        {"no cache", [] {}, true, "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"},
        {"damaged", [&] { writeCache(R"({"checked": 17)" + std::string("\xff\x00\x13", 3)); }, true, "0.2.0",
         "https://tidewarden.app/Tidewarden/0.2.0"},
        {"checked not a number", [&] { writeCache(R"({"checked": "soon", "version": "9.9.9", "url": ""})"); }, true,
         "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"},
        {"too big", [&] { writeCache(huge); }, true, "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"},
        // Unreadable: a folder, and a FIFO that would block whoever opened it.
        {"a folder", [&] { cacheFile().createDirectory(); }, true, "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"},
        {"a FIFO",
         [&] {
             cacheFile().getParentDirectory().createDirectory();
             // Opening a FIFO for reading waits for a writer, and none comes here. The check must
             // therefore look at what kind of file it is before opening it, or finish() would run
             // into its 30 seconds.
             ASSERT_EQ(::mkfifo(cacheFile().getFullPathName().toRawUTF8(), 0600), 0);
         },
         true, "0.2.0", "https://tidewarden.app/Tidewarden/0.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        c.prepare();
        {
            UpdateCheck check(settingsFor("published.json"));
            finish(check);
            EXPECT_EQ(stored(check).version, c.version);
            EXPECT_EQ(stored(check).url, c.url);
        }
        // Exactly one when a request is due: asking twice would be as wrong as not asking.
        EXPECT_EQ(requests().size(), c.request ? 1u : 0u);
    }
}

TEST_F(UpdateCheckServer, ACachedEmptyLinkOffersTheDownloadPage) {
    writeCache(cacheJson(nowMs(), "0.2.0", ""));
    UpdateCheck check(settingsFor("published.json"));
    // Asked without waiting for a thread: a fresh cache has been read by the time the constructor
    // returns. The stored link is still empty, and the download page is filled in for the notice.
    const auto update = check.availableUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "0.2.0");
    EXPECT_EQ(update->link, kPage);
}

TEST_F(UpdateCheckServer, ClosingDuringASlowAnswerCancelsTheRequest) {
    // The server sends a version file that never ends, just fast enough for curl's low-speed
    // limit: one read waits for many seconds, so only cancelling the request ends the check
    // before JUCE would kill its thread.
    struct Recorder : juce::Logger {
        // JUCE keeps a plain pointer to its one current logger, so the destructor has to take it
        // back before this object goes.
        Recorder() { juce::Logger::setCurrentLogger(this); }
        ~Recorder() override { juce::Logger::setCurrentLogger(nullptr); }
        void logMessage(const juce::String& message) override {
            // Messages can come from the check's thread as well as from the test's.
            const std::lock_guard<std::mutex> guard(mutex);
            messages.add(message);
        }
        std::mutex mutex;
        juce::StringArray messages;
    } recorder;  // JUCE logs a thread it has to kill
    {
        // The end of this block is the step under test: the destructor has to break off the read
        // that is in progress and wait for the thread.
        UpdateCheck check(settingsFor("stall"));
        // Closing earlier could end the check before it had connected, and no request would then
        // have been cancelled.
        ASSERT_TRUE(waitForRequest("GET /stall"));
        EXPECT_TRUE(stored(check).version.isEmpty());
    }
    // Read without the mutex, as the check and its thread are gone by now.
    EXPECT_TRUE(recorder.messages.isEmpty()) << recorder.messages.joinIntoString("\n");
    // Polled, because the server may notice the closed connection a little after the check has
    // gone.
    EXPECT_TRUE(waitForRequest("closed /stall")) << "the connection was left open";
    EXPECT_FALSE(cacheFile().exists());
}

TEST_F(UpdateCheckServer, OffStartsNothingAndTouchesNoFile) {
    const ScopedEnv off("TIDEWARDEN_UPDATE_URL", "off");
    // The default constructor takes its settings from the environment, so the cache is moved into
    // the test's folder this way instead of through settingsFor.
    const ScopedEnv xdg("XDG_CONFIG_HOME", (folder / "config").c_str());
    // Were the two paths to differ, the lines below would find an untouched file simply by looking
    // in the wrong place.
    ASSERT_EQ(UpdateCheck::buildSettings().cacheFile.getFullPathName(), cacheFile().getFullPathName());
    {
        UpdateCheck check;  // no cache: nothing may be created either
        EXPECT_FALSE(check.isThreadRunning());
    }
    // The folder is looked at rather than the file, since creating it would already be a trace.
    EXPECT_FALSE(cacheFile().getParentDirectory().exists());

    // A cache that would be used and give a notice if the check were on, so the empty result below
    // comes from "off" alone.
    const std::string fresh = cacheJson(nowMs(), "9.9.9", "https://tidewarden.app/x");
    writeCache(fresh);
    {
        UpdateCheck check;
        EXPECT_FALSE(check.isThreadRunning());
        EXPECT_TRUE(stored(check).version.isEmpty()) << "the cache was read";
        EXPECT_FALSE(check.availableUpdate());
    }
    // Compared in full: neither the time nor the layout may have been written again.
    EXPECT_EQ(cacheFile().loadFileAsString().toStdString(), fresh);
    EXPECT_TRUE(requests().empty());
}

}  // namespace
