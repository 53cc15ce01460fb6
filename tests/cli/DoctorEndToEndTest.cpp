// `tidewarden doctor` against real conditions, as the built program: the loopback-only Avahi
// daemon (scripts/avahi-test-daemon) with a sender published on it, and no daemon at all;
// nftables rules in a network namespace of the test's own that drop the listener's port, and
// that let it in; a config folder that cannot be written, and one whose store must not leak.

#include "tests/support/ChildProcess.h"
#include "tests/support/AvahiTestDaemons.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// libdbus takes two of its own mutexes in both orders (see ServerMdnsTest.cpp).
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = TIDEWARDEN_PROGRAM;
const std::string kIp = "/usr/sbin/ip", kNft = "/usr/sbin/nft";
constexpr auto kFinish = 30s;

class DoctorEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { env = {configHomeVariable(path("config"))}; }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    TempDir temp;
    fs::path folder{temp.path()};
    std::vector<std::string> env;
};

TEST_F(DoctorEndToEnd, ItShowsAPublishedSourceAndFailsWithoutAnMdnsResponder) {
    if (!AvahiDaemons::shared().started)
        GTEST_SKIP() << "Avahi test daemons cannot run here: " << AvahiDaemons::shared().problem;
    ChildProcess sender(kProgram, {"share", "--port", "0", "--name", "Doctor Desk", "--store", path("sender.store")},
                        env);
    const auto port = sender.waitForLine("port: ", 20s);
    ASSERT_TRUE(port) << sender.errors();
    // The advertisement takes a moment after the listener is ready.
    RunResult up;
    for (int attempt = 0; attempt < 10; ++attempt) {
        up = runToEnd(kProgram, {"doctor"}, kFinish, env);
        if (up.out.find("\"Doctor Desk\" is published") != std::string::npos) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(up.out.find("ok mdns: avahi-daemon answers\n"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("ok mdns: \"Doctor Desk\" is published at 127.0.0.1:" + *port + "\n"), std::string::npos)
        << up.out;
    sender.stop(5s);

    const std::string noBus = "unix:path=" + path("no-bus-here");
    const ScopedEnv busGone("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
    const auto down = runToEnd(kProgram, {"doctor", "--json"}, kFinish, env);
    EXPECT_EQ(down.status, 1) << down.out << down.err;
    EXPECT_NE(down.out.find("{\"area\": \"mdns\", \"level\": \"fail\", \"what\": \"no mDNS daemon answers"),
              std::string::npos)
        << down.out;
    EXPECT_NE(down.out.find("\"do\": \"Run: sudo systemctl enable --now avahi-daemon"), std::string::npos) << down.out;
    EXPECT_EQ(std::count(down.out.begin(), down.out.end(), '\n'), 1) << "--json prints one object on one line:\n"
                                                                     << down.out;
}

// A network namespace with its own nftables rules: the doctor run inside it reads them.
class Namespace {
public:
    explicit Namespace(std::string name) : name_(std::move(name)) {
        made_ = runToEnd(kIp, {"netns", "add", name_}, 10s).status == 0;
    }
    ~Namespace() {
        if (made_) runToEnd(kIp, {"netns", "delete", name_}, 10s);
    }
    bool made() const { return made_; }
    RunResult run(const std::string& program, std::vector<std::string> args,
                  const std::vector<std::string>& env = {}) const {
        args.insert(args.begin(), {"netns", "exec", name_, program});
        return runToEnd(kIp, args, kFinish, env);
    }

private:
    std::string name_;
    bool made_ = false;
};

TEST_F(DoctorEndToEnd, NftablesRulesThatDropTheListenersPortFailAndRulesThatLetItInPass) {
    if (::geteuid() != 0 || !fs::exists(kIp) || !fs::exists(kNft)) GTEST_SKIP() << "needs root, ip and nft";
    Namespace room("tw-doctor-" + std::to_string(::getpid()));
    if (!room.made()) GTEST_SKIP() << "network namespaces cannot be made here";
    {
        std::ofstream rules(path("closed.nft"));
        rules << "table inet filter {\n  chain input {\n    type filter hook input priority 0; policy drop;\n"
                 "    ct state established,related accept\n    iif \"lo\" accept\n    tcp dport 22 accept\n  }\n}\n";
    }
    const auto loaded = room.run(kNft, {"-f", path("closed.nft")});
    ASSERT_EQ(loaded.status, 0) << loaded.err;

    const auto closed = room.run(kProgram, {"doctor", "--port", "52000"}, env);
    EXPECT_EQ(closed.status, 1) << closed.out << closed.err;
    EXPECT_NE(closed.out.find("fail firewall: nftables (chain inet filter input) does not let TCP port 52000 in. "
                              "Run: sudo nft insert rule inet filter input tcp dport 52000 accept\n"),
              std::string::npos)
        << closed.out;
    EXPECT_NE(closed.out.find("fail firewall: nftables (chain inet filter input) does not let mDNS (UDP 5353) in. "
                              "Run: sudo nft insert rule inet filter input udp dport 5353 accept\n"),
              std::string::npos)
        << closed.out;

    // Opened the way the doctor says.
    ASSERT_EQ(room.run(kNft, {"insert", "rule", "inet", "filter", "input", "tcp", "dport", "52000", "accept"}).status,
              0);
    ASSERT_EQ(room.run(kNft, {"insert", "rule", "inet", "filter", "input", "udp", "dport", "5353", "accept"}).status,
              0);
    const auto open = room.run(kProgram, {"doctor", "--port", "52000"}, env);
    EXPECT_NE(open.out.find("ok firewall: nftables (chain inet filter input) lets TCP port 52000 in\n"),
              std::string::npos)
        << open.out;
    EXPECT_NE(open.out.find("ok firewall: nftables (chain inet filter input) lets mDNS (UDP 5353) in\n"),
              std::string::npos)
        << open.out;
    EXPECT_EQ(open.out.find("fail firewall"), std::string::npos) << open.out;
    // The range, not one port: a source of another name listens on another port of it.
    const auto range = room.run(kProgram, {"doctor"}, env);
    EXPECT_NE(range.out.find("fail firewall: nftables (chain inet filter input) does not let TCP 50000-64999 in. "
                             "Run: sudo nft insert rule inet filter input tcp dport 50000-64999 accept\n"),
              std::string::npos)
        << range.out;
}

TEST_F(DoctorEndToEnd, TheStoreIsCountedNeverShownAndAFolderThatCannotBeWrittenFails) {
    // A store with an identity (a sender started once), then a look at it.
    ChildProcess sender(kProgram, {"share", "--no-advertise", "--port", "0"}, env);
    ASSERT_TRUE(sender.waitForLine("port: ", 20s)) << sender.errors();
    sender.stop(5s);
    const auto look = runToEnd(kProgram, {"doctor"}, kFinish, env);
    EXPECT_NE(look.out.find("ok store: the config folder " + path("config") + "/Tidewarden can be written\n"),
              std::string::npos)
        << look.out;
    EXPECT_NE(look.out.find("ok store: 0 phones are paired\n"), std::string::npos) << look.out;
    std::ifstream store(path("config") + "/Tidewarden/pairing");
    std::stringstream text;
    text << store.rdbuf();
    for (std::string line; std::getline(text, line);) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos || line.size() - space < 40) continue;  // long values: keys, certificates
        EXPECT_EQ(look.out.find(line.substr(space + 1, 32)), std::string::npos)
            << "the store's secrets reached the output";
    }

    // A file where the folder would be: nothing can be made there, whoever runs the doctor.
    std::ofstream(path("blocked")) << "not a folder\n";
    const auto blocked = runToEnd(kProgram, {"doctor", "--json"}, kFinish, {configHomeVariable(path("blocked"))});
    EXPECT_EQ(blocked.status, 1) << blocked.out;
    EXPECT_NE(blocked.out.find("{\"area\": \"store\", \"level\": \"fail\", \"what\": \"the config folder " +
                               path("blocked") + "/Tidewarden cannot be written\""),
              std::string::npos)
        << blocked.out;

    const auto bad = runToEnd(kProgram, {"doctor", "--port", "none"}, kFinish, env);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "tidewarden doctor: --port must be a whole number from 1 to 65535\n");
}

}  // namespace
}  // namespace tidewarden::test
