#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tidewarden::plugin {

// The editor's web links (the phone app's store page, an update's download page) open in the
// user's browser through the desktop's opener (xdg-open on Linux). The opener is started directly,
// with the address as its one argument: no shell ever reads an address, so nothing inside one can
// run as a command. Only plain https:// addresses on the maker's own site are ever handed over; an
// address from a file or a server is checked by isPlainLink before it is shown or kept.
class BrowserLink {
public:
    enum class Result {
        opened,    // the opener was started
        refused,   // not a plain link on the maker's site: nothing was started
        noOpener,  // no opener installed (none on PATH)
        failed,    // the opener is there but could not be started
    };

    // Whether `url` is a plain https:// address on the host of `siteRoot` and under its path:
    // "https://" (lower case), then exactly that host (any letter case; no user part, no port),
    // then a part starting with siteRoot's path (case-sensitive); at most kMaxLength characters,
    // each a letter, a digit or one of - . _ ~ / ? # & = + : @ , and % only before two hex
    // digits. So no quote of any kind, no $, space, backslash, angle bracket, parenthesis,
    // semicolon, control character or non-ASCII letter. A siteRoot that is not itself an
    // https:// address with a host and a path accepts nothing.
    static bool isPlainLink(const juce::String& url, const juce::String& siteRoot);

    // The maker's site root compiled into this build ("https://tidewarden.app/").
    static juce::String makersSite();

    // Opens `url` in the browser when it is a plain link on makersSite(); never waits for the
    // browser. Message thread (any thread will do).
    static Result open(const juce::String& url);

    // What the editor says when a link could not be opened; empty for opened.
    static juce::String problemText(Result result);

    // The longest address accepted.
    static constexpr int kMaxLength = 2048;

private:
    // Starts the desktop's opener with `url` as its only argument, detached from this process
    // (no zombie is left and the process's signal handling is untouched). Platform file.
    static Result startOpener(const std::string& url);
    // The opener's program name, for the editor's text ("xdg-open"). Platform file.
    static const char* openerName();
};

}  // namespace tidewarden::plugin
