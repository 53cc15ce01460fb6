// The StreamServer facade: free functions, the idle snapshot, start failures, and the facade
// used from several threads while phones come and go (run under ThreadSanitizer too).

#include "base/LocalAddress.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ThreadNames.h"

#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace tidewarden::test {
namespace {

TEST(StablePort, IsDerivedFromTheNameByFnv1a) {
    EXPECT_EQ(server::stablePortForName(""), 51261);
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"a", 62220},
        {"Tidewarden", 63304},
        {"Studio A", 64368},
        {"Mix A/B", 57107},
        {"\xC3\x9Cn\xC3\xAF"
         "code",
         53579},
    };
    for (const auto& [name, port] : cases) EXPECT_EQ(server::stablePortForName(name), port) << name;
    for (int i = 0; i < 200; ++i) {
        const auto port = server::stablePortForName("Track " + std::to_string(i));
        EXPECT_GE(port, 50000);
        EXPECT_LE(port, 64999);
    }
}

// `top -H` and a profiler tell the server's thread from the host's by its name, and it goes with
// the server.
TEST_F(ServerFixture, TheServersThreadIsNamedAndEndsWithIt) {
    ASSERT_NE(startServer(), 0);
    EXPECT_EQ(threadNames().count("tw-server"), 1u);
    server.reset();
    EXPECT_EQ(threadNames().count("tw-server"), 0u);
}

// Sharing with nobody listening costs next to nothing: the server sleeps until its next ping,
// timeout or expiry (at most a quarter of a second) instead of waking every 5 ms. Counted in
// wake-ups of its thread, not in time: 200 a second on the 5 ms schedule, a handful idle.
TEST_F(ServerFixture, AServerNobodyListensToSleepsBetweenItsDeadlines) {
    ASSERT_NE(startServer(), 0);
    for (int round = 0; round < 2; ++round) {
        if (round == 1) server->openPairing();  // an expiry 300 s away changes nothing
        const auto before = wakeUps("tw-server");
        ASSERT_TRUE(before);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto after = wakeUps("tw-server");
        ASSERT_TRUE(after);
        EXPECT_LT(*after - *before, 20) << "round " << round;
    }
}

TEST(ServerStateText, NamesEveryStateAndMarksOthers) {
    EXPECT_STREQ(toString(server::ServerState::idle), "idle");
    EXPECT_STREQ(toString(server::ServerState::listening), "listening");
    EXPECT_STREQ(toString(server::ServerState::connected), "connected");
    EXPECT_STREQ(toString(server::ServerState::streaming), "streaming");
    EXPECT_STREQ(toString(server::ServerState::failed), "failed");
    EXPECT_STREQ(toString(static_cast<server::ServerState>(5)), "?");
    EXPECT_STREQ(toString(static_cast<server::ServerState>(-1)), "?");
}

TEST(LocalAddress, PrefersWiredOrWirelessAdaptersAndSkipsLoopbackAndDownInterfaces) {
    struct Case {
        const char* what;
        std::vector<base::InterfaceAddress> list;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"loopback only", {{"lo", true, true, "127.0.0.1"}}, ""},
        {"adapter after a bridge",
         {{"lo", true, true, "127.0.0.1"}, {"docker0", true, false, "172.17.0.1"}, {"eth0", true, false, "10.0.0.5"}},
         "10.0.0.5"},
        {"first adapter wins", {{"wlp2s0", true, false, "10.0.1.7"}, {"enp3s0", true, false, "10.0.0.5"}}, "10.0.1.7"},
        {"down adapter skipped", {{"eth0", false, false, "10.0.0.5"}, {"tun0", true, false, "10.8.0.2"}}, "10.8.0.2"},
        {"fallback to the first up address",
         {{"tun0", true, false, "10.8.0.2"}, {"br0", true, false, "10.9.0.1"}},
         "10.8.0.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::chooseLocalIPv4(c.list), c.expected) << c.what;

    // The system's own answer is an IPv4 address that is not loopback, or nothing.
    const auto mine = base::localIPv4();
    if (!mine.empty()) {
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, mine.c_str(), &parsed), 1) << mine;
        EXPECT_NE(mine.rfind("127.", 0), 0u) << mine;
    }
}

using ServerFacade = ServerFixture;

TEST_F(ServerFacade, NeverStartedServerReportsTheIdleSnapshot) {
    server::StreamServer idle(*ring, config());
    const auto stats = idle.stats();
    EXPECT_EQ(stats.state, server::ServerState::idle);
    EXPECT_EQ(stats.port, 0);
    EXPECT_TRUE(stats.advertised);
    EXPECT_EQ(stats.epoch, 0u);
    EXPECT_EQ(stats.rttMs, -1.0);
    EXPECT_EQ(stats.layoutName, "Stereo");
    EXPECT_EQ(stats.channels, 2u);
    EXPECT_TRUE(stats.listeners.empty());
    // Calls before start are accepted.
    idle.openPairing();
    idle.closePairing();
    idle.answerPairing(3, true);
    idle.setHostOffline(true);
    EXPECT_TRUE(idle.pairedDevices().empty());
    idle.stop();
    EXPECT_EQ(idle.stats().state, server::ServerState::idle);
}

TEST_F(ServerFacade, SecurityFailureAtStartIsReportedAndStartReturnsFalse) {
    const auto badStore = dir.file("bad-pairing");
    std::ofstream(badStore) << "tidewarden-pairing 2\n";
    auto c = config();
    c.storePath = badStore;
    server::StreamServer failing(*ring, std::move(c));
    failing.setLogHandler(logs.handler());
    EXPECT_FALSE(failing.start());
    const auto stats = failing.stats();
    EXPECT_EQ(stats.state, server::ServerState::failed);
    EXPECT_EQ(stats.error, "unrecognised pairing store format");
    EXPECT_EQ(logs.count("security setup failed: unrecognised pairing store format"), 1u) << logs.joined();
}

TEST_F(ServerFacade, StartTwiceKeepsTheOneListenerAndStopReturnsToIdle) {
    const auto port = startServer();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server->stats().state, server::ServerState::listening);
    EXPECT_TRUE(server->start());
    EXPECT_EQ(server->stats().port, port);
    EXPECT_EQ(logs.count("listening on port"), 1u);
    server->stop();
    EXPECT_EQ(server->stats().state, server::ServerState::idle);
    server->stop();  // harmless
    // A stopped server starts again with a new listener.
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(waitUntil([&] { return logs.count("listening on port") == 2; }));
    EXPECT_EQ(server->stats().state, server::ServerState::listening);
}

TEST_F(ServerFacade, PairedDevicesAreReadFromTheStore) {
    const auto anna = pairPhone(store, "Anna");
    startServer();
    const auto devices = server->pairedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, anna.deviceId);
    EXPECT_EQ(devices[0].name, "Anna");
}

// Threads: this one starts and stops the server; one reads stats() and sets the ring's rate and
// the offline flag; two connect, authenticate and drop phones. Correctness here is "no data race, no
// crash, no hang"; ThreadSanitizer checks the first.
TEST_F(ServerFacade, FacadeIsSafeFromOtherThreadsWhilePhonesComeAndGo) {
    const auto anna = pairPhone(store, "Anna");
    const auto ben = pairPhone(store, "Ben");
    startServer();
    std::atomic<bool> done{false};
    std::atomic<std::uint16_t> port{server->stats().port};
    std::atomic<int> authenticated{0};
    server::StreamServer* facade = server.get();

    std::thread reader([&] {
        double rate = 44100;
        while (!done) {
            const auto stats = facade->stats();
            if (stats.port) port = stats.port;
            ring->setSampleRate(rate);
            facade->setHostOffline(rate > 46000);
            rate = rate > 46000 ? 44100 : 48000;
            std::this_thread::sleep_for(1ms);
        }
    });
    auto phoneLoop = [&](const PairedPhone& paired) {
        while (!done) {
            TestPhone phone(paired.name);
            if (phone.connect(port) && phone.authenticate(paired)) ++authenticated;
            else std::this_thread::sleep_for(2ms);  // stopped or refused: try again shortly
        }
    };
    std::thread annaThread(phoneLoop, anna), benThread(phoneLoop, ben);

    for (int round = 0; round < 4; ++round) {
        waitUntil([&] { return authenticated >= 2 * (round + 1); }, 5s);
        server->stop();
        ASSERT_TRUE(server->start());
        waitUntil([&] { return server->stats().port != 0; });
    }
    done = true;
    reader.join();
    annaThread.join();
    benThread.join();
    EXPECT_GE(authenticated.load(), 2);
    server.reset();  // destruction while phones may still be half connected
}

}  // namespace
}  // namespace tidewarden::test
