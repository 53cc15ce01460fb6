// `share --system` while the outputs change under it, against a private PulseAudio
// (scripts/pulse-test-server): the sender follows the default output, says so in one log line per
// switch, with the output's name (the sound server's text) made printable, and has the server
// convert from the new output's rate.

#include "tests/support/ChildProcess.h"
#include "tests/support/PulseTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = TIDEWARDEN_PROGRAM;
const std::string kPactl = "/usr/bin/pactl";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Waits until stderr holds `line` `count` times.
bool waitUntilCount(ChildProcess& child, const std::string& line, std::size_t count) {
    return tidewarden::test::waitUntil(
        [&] {
            if (occurrences(child.errors(), line) >= count) return true;
            child.waitForError("\x01", 50ms);  // reads what came meanwhile
            return false;
        },
        10s, 0ms);
}

TEST(ShareSystem, EachSwitchOfTheDefaultOutputIsLoggedInOnePrintableLine) {
    const tidewarden::test::TempDir temp;
    const fs::path folder = temp.path();
    PulseTestServer pulse(folder);
    std::string why;
    if (!pulse.start(&why, 44100)) GTEST_SKIP() << "a private PulseAudio could not start here: " << why;
    const auto pactl = [](const std::vector<std::string>& args) {
        const auto r = runToEnd(kPactl, args, 10s);
        EXPECT_EQ(r.status, 0) << "pactl " << args[0] << ": " << r.err;
        return r.out;
    };

    ChildProcess sender(kProgram,
                        {"share", "--system", "--no-advertise", "--port", "0", "--store", (folder / "store").string()},
                        {tidewarden::test::configHomeVariable((folder / "config").string())});
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(sender.waitForError("computer audio: now recording Null Output\n", 20s)) << sender.errors();

    // A second output, named by whoever set it up (here with an escape sequence that would turn a
    // terminal red), at another rate, chosen as the default.
    auto desk = pactl({"load-module", "module-null-sink", "sink_name=tidewarden_desk",
                       "sink_properties=device.description=Desk\x1b[31mRed", "rate=48000", "channels=2"});
    desk.erase(std::remove(desk.begin(), desk.end(), '\n'), desk.end());
    pactl({"set-default-sink", "tidewarden_desk"});
    EXPECT_TRUE(sender.waitForError("computer audio: now recording Desk\\x1b[31mRed\n", 10s)) << sender.errors();
    EXPECT_TRUE(sender.waitForError("source rate 48000 Hz", 10s)) << "the server was not told the new rate\n"
                                                                  << sender.errors();

    // Unplugged while recorded: back to the first output.
    pactl({"unload-module", desk});
    EXPECT_TRUE(waitUntilCount(sender, "computer audio: now recording Null Output\n", 2)) << sender.errors();
    // No output at all: silence, and why.
    pactl({"unload-module", "module-null-sink"});
    EXPECT_TRUE(sender.waitForError(
        "computer audio: sending silence: Finding the output device failed (No such entity)\n", 10s))
        << sender.errors();

    sender.signal(SIGTERM);
    EXPECT_EQ(sender.wait(10s), 0) << sender.errors();
    const auto& err = sender.errors();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_EQ(occurrences(err, "computer audio: now recording Desk"), 1u) << err;
    EXPECT_EQ(occurrences(err, "tidewarden share: "), 0u) << err;
    pulse.stop();
}

}  // namespace
}  // namespace tidewarden::test
