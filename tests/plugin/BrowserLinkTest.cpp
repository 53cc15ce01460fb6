// Opening the editor's links: the desktop's opener (a stand-in xdg-open in a folder of the test's
// own, first and only on PATH) is started without a shell, with the address as its one argument,
// detached from this process, with none of its files and none of its signal settings; what cannot
// be opened is said. Each stand-in call appends a record of what it was given to a log file.

#include "plugin/BrowserLink.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tidewarden::plugin;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tidewarden::test::ScopedEnv;

// A descriptor the test holds open without close-on-exec, as a host's socket may be.
constexpr int kHostFd = 77;

// Records the call: its arguments, its open descriptors, its ignored and blocked signals, and one
// variable of the environment. Shell built-ins only: PATH holds nothing else.
const char* const kStandIn = R"(#!/bin/sh
{
  echo "argc $#"
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  printf 'fds'
  for f in /proc/$$/fd/*; do printf ' %s' "${f##*/}"; done
  echo
  while read -r line; do
    case "$line" in SigIgn:*|SigBlk:*) echo "$line" ;; esac
  done < /proc/$$/status
  echo "probe $TIDEWARDEN_PROBE"
  echo end
} >> "$TIDEWARDEN_LINK_LOG"
)";

struct Call {
    std::vector<std::string> args;
    std::set<int> fds;
    std::string ignored, blocked, probe;
};

std::string hexMask(const std::string& line) {
    const auto tab = line.find_first_not_of(" \t", line.find(':') + 1);
    return tab == std::string::npos ? std::string() : line.substr(tab);
}

// No child of this process is left, running or as a zombie.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class BrowserLinkOpener : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder / "bin");
        writeOpener(folder / "bin", kStandIn, 0755);
        path = std::make_unique<ScopedEnv>("PATH", (folder / "bin").c_str());
        log = std::make_unique<ScopedEnv>("TIDEWARDEN_LINK_LOG", (folder / "calls.log").c_str());
        probe = std::make_unique<ScopedEnv>("TIDEWARDEN_PROBE", "passed on");
    }
    void TearDown() override {
        probe.reset();
        log.reset();
        path.reset();
    }

    static void writeOpener(const fs::path& in, const std::string& text, mode_t mode) {
        const auto file = in / "xdg-open";
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
    }

    // The calls recorded so far (complete records only).
    std::vector<Call> calls() const {
        std::ifstream in(folder / "calls.log");
        std::vector<Call> result;
        Call call;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("arg ", 0) == 0) call.args.push_back(line.substr(4));
            else if (line.rfind("fds", 0) == 0) {
                std::istringstream numbers(line.substr(3));
                for (int fd; numbers >> fd;) call.fds.insert(fd);
            } else if (line.rfind("SigIgn:", 0) == 0) call.ignored = hexMask(line);
            else if (line.rfind("SigBlk:", 0) == 0) call.blocked = hexMask(line);
            else if (line.rfind("probe ", 0) == 0) call.probe = line.substr(6);
            else if (line == "end") {
                result.push_back(call);
                call = {};
            }
        }
        return result;
    }
    // Waits until `count` calls are recorded (the opener runs on its own, after open returned).
    std::vector<Call> waitForCalls(std::size_t count) const {
        for (int i = 0; i < 600 && calls().size() < count; ++i) std::this_thread::sleep_for(50ms);
        return calls();
    }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    std::unique_ptr<ScopedEnv> path, log, probe;
};

TEST_F(BrowserLinkOpener, StartsTheOpenerWithTheAddressAsItsOnlyArgument) {
    // What a host may have set up: a descriptor without close-on-exec, SIGPIPE ignored, a signal
    // blocked on the calling thread.
    const int file = ::open((folder / "host-file").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup2(file, kHostFd), kHostFd);
    ::close(file);
    struct sigaction ignore {
    }, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    const std::vector<std::string> urls = {
        "https://tidewarden.app/Tidewarden/download",
        "https://tidewarden.app/iphone",
        "https://tidewarden.app/Tidewarden/0.2.0?from=0.1.8&os=linux+x64#notes",
        "https://TIDEWARDEN.app/a%20b/~c,d:e@f=g",
    };
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        EXPECT_EQ(BrowserLink::open(urls[i]), BrowserLink::Result::opened);
        EXPECT_TRUE(noChildLeft()) << "the opener (or the process between) is still a child of this process";
        const auto recorded = waitForCalls(i + 1);
        ASSERT_EQ(recorded.size(), i + 1) << "the opener never ran";
        const auto& call = recorded.back();
        EXPECT_EQ(call.args, std::vector<std::string>{urls[i]});
        EXPECT_EQ(call.probe, "passed on") << "the environment is passed on";
        EXPECT_EQ(call.fds.count(kHostFd), 0u) << "the host's descriptor reached the opener";
        EXPECT_EQ(call.ignored, "0000000000000000") << "ignored signals reached the opener";
        EXPECT_EQ(call.blocked, "0000000000000000") << "blocked signals reached the opener";
    }

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(kHostFd);
}

TEST_F(BrowserLinkOpener, RefusesAnythingButAPlainLinkOnTheMakersSite) {
    // The marker would appear in the current folder if any shell ever read an address.
    const auto before = fs::current_path();
    fs::current_path(folder);
    const char* const refused[] = {
        "https://tidewarden.app/$(touch${IFS}marker)",
        "https://tidewarden.app/`touch marker`",
        "https://tidewarden.app/\"; touch marker; \"",
        "https://tidewarden.app/' touch marker '",
        "https://tidewarden.app.evil.example/",
        "https://tidewarden.app@evil.example/",
        "https://user@evil/",
        "http://tidewarden.app/",
        "javascript:alert(1)",
        "--help",
        "",
    };
    for (const char* url : refused) {
        EXPECT_EQ(BrowserLink::open(url), BrowserLink::Result::refused) << url;
        EXPECT_TRUE(noChildLeft()) << url << ": something was started";
    }
    // A plain link after them: its call is the only one.
    EXPECT_EQ(BrowserLink::open("https://tidewarden.app/iphone"), BrowserLink::Result::opened);
    const auto recorded = waitForCalls(1);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].args, std::vector<std::string>{"https://tidewarden.app/iphone"});
    EXPECT_FALSE(fs::exists(folder / "marker"));
    fs::current_path(before);
    EXPECT_EQ(BrowserLink::problemText(BrowserLink::Result::refused),
              "Can't open the link: it does not lead to tidewarden.app");
}

TEST_F(BrowserLinkOpener, SaysWhenNoOpenerIsInstalled) {
    // Only absolute folders on PATH count: an empty or relative entry would run whatever the
    // current folder holds.
    fs::create_directories(folder / "empty");
    fs::create_directories(folder / "relative");
    writeOpener(folder / "relative", kStandIn, 0755);
    writeOpener(folder, kStandIn, 0755);
    fs::create_directories(folder / "not-executable");
    writeOpener(folder / "not-executable", kStandIn, 0644);
    fs::create_directories(folder / "a-folder" / "xdg-open");
    const auto before = fs::current_path();
    fs::current_path(folder);
    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"no opener in the folder", (folder / "empty").string()},
        {"an empty PATH", ""},
        {"an empty entry (the current folder)", ":" + (folder / "empty").string() + ":"},
        {"a relative folder", "relative"},
        {"a relative dot", "."},
        {"not executable", (folder / "not-executable").string()},
        {"a folder of that name", (folder / "a-folder").string()},
    };
    for (const auto& c : cases) {
        const ScopedEnv searched("PATH", c.path.c_str());
        EXPECT_EQ(BrowserLink::open("https://tidewarden.app/iphone"), BrowserLink::Result::noOpener) << c.name;
    }
    fs::current_path(before);
    EXPECT_TRUE(noChildLeft());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(BrowserLink::problemText(BrowserLink::Result::noOpener),
              "Can't open the browser: xdg-open is not installed");
    EXPECT_EQ(BrowserLink::problemText(BrowserLink::Result::opened), "");
}

TEST_F(BrowserLinkOpener, SaysWhenTheOpenerCannotStart) {
    // Executable, but its interpreter does not exist: exec fails in the started process.
    writeOpener(folder / "bin", "#!/nonexistent/interpreter\n", 0755);
    EXPECT_EQ(BrowserLink::open("https://tidewarden.app/iphone"), BrowserLink::Result::failed);
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(BrowserLink::problemText(BrowserLink::Result::failed),
              "Can't open the browser: xdg-open could not be started");
}

extern "C" void reapEveryChild(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
    errno = saved;
}

TEST_F(BrowserLinkOpener, WorksWhateverTheHostDoesWithSigchld) {
    // Hosts that ignore SIGCHLD, or reap every child in a handler of their own: the opener runs
    // all the same, the host's setting stays, and the opener does not inherit an ignored SIGCHLD
    // (its own waits would break).
    struct Case {
        const char* name;
        void (*handler)(int);
    };
    const Case cases[] = {{"SIGCHLD ignored", SIG_IGN}, {"a reaping handler", reapEveryChild}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        struct sigaction host {
        }, old{}, after{};
        host.sa_handler = c.handler;
        sigemptyset(&host.sa_mask);
        host.sa_flags = SA_RESTART;
        ::sigaction(SIGCHLD, &host, &old);
        EXPECT_EQ(BrowserLink::open("https://tidewarden.app/iphone"), BrowserLink::Result::opened) << c.name;
        ::sigaction(SIGCHLD, &old, &after);
        EXPECT_EQ(after.sa_handler, c.handler) << c.name << ": the host's SIGCHLD setting was changed";
        const auto recorded = waitForCalls(i + 1);
        ASSERT_EQ(recorded.size(), i + 1) << c.name << ": the opener never ran";
        EXPECT_EQ(recorded.back().args, std::vector<std::string>{"https://tidewarden.app/iphone"}) << c.name;
        EXPECT_EQ(recorded.back().ignored, "0000000000000000") << c.name;
    }
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
