#include "plugin/BrowserLink.h"

namespace tidewarden::plugin {

namespace {

constexpr const char* kHttps = "https://";

bool isHexDigit(juce::juce_wchar c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters, digits and the few marks a web address on our own site needs. Everything a shell, a
// desktop file's Exec line or a browser's command line could read as more than text is left out.
bool isPlainCharacter(juce::juce_wchar c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '/':
        case '?':
        case '#':
        case '&':
        case '=':
        case '+':
        case ':':
        case '@':
        case ',':
        case '%': return true;
        default: return false;
    }
}

bool hasOnlyPlainCharacters(const juce::String& url) {
    const int length = url.length();
    for (int i = 0; i < length; ++i) {
        const auto c = url[i];
        if (!isPlainCharacter(c)) return false;
        if (c == '%' && !(i + 2 < length && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]))) return false;
    }
    return true;
}

// The host and the rest of an https:// address: the host runs up to the first "/", "?" or "#".
struct Parts {
    juce::String host, rest;
};

Parts splitHttps(const juce::String& url) {
    const auto afterScheme = url.substring(static_cast<int>(std::char_traits<char>::length(kHttps)));
    const int end = afterScheme.indexOfAnyOf("/?#");
    if (end < 0) return {afterScheme, {}};
    return {afterScheme.substring(0, end), afterScheme.substring(end)};
}

}  // namespace

bool BrowserLink::isPlainLink(const juce::String& url, const juce::String& siteRoot) {
    if (!siteRoot.startsWith(kHttps) || !hasOnlyPlainCharacters(siteRoot)) return false;
    const auto root = splitHttps(siteRoot);
    if (root.host.isEmpty() || root.host.containsAnyOf("@:") || !root.rest.startsWith("/")) return false;

    if (url.length() > kMaxLength || !url.startsWith(kHttps) || !hasOnlyPlainCharacters(url)) return false;
    const auto parts = splitHttps(url);
    // The whole host part must be the site's host: "tidewarden.app@evil.example" and
    // "tidewarden.app:8443" are other places, and "tidewarden.app.evil.example" another name.
    return parts.host.equalsIgnoreCase(root.host) && parts.rest.startsWith(root.rest);
}

juce::String BrowserLink::makersSite() { return TIDEWARDEN_UPDATE_SITE; }

BrowserLink::Result BrowserLink::open(const juce::String& url) {
    if (!isPlainLink(url, makersSite())) return Result::refused;
    return startOpener(url.toStdString());
}

juce::String BrowserLink::problemText(Result result) {
    switch (result) {
        case Result::opened: return {};
        case Result::refused: return "Can't open the link: it does not lead to " + splitHttps(makersSite()).host;
        case Result::noOpener: return "Can't open the browser: " + juce::String(openerName()) + " is not installed";
        case Result::failed: return "Can't open the browser: " + juce::String(openerName()) + " could not be started";
    }
    return {};
}

}  // namespace tidewarden::plugin
