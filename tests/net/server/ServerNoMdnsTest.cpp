// A host without an mDNS daemon: the server listens on without advertising, and later servers
// in the same process do not try again.

#include "tests/support/ServerFixture.h"
#include "tests/support/ScopedEnv.h"

#include <cstdlib>

namespace tidewarden::test {
namespace {

using ServerWithoutMdns = ServerFixture;

TEST_F(ServerWithoutMdns, ListensUnadvertisedWhenNoDaemonAnswers) {
    // A bus address where nothing listens: the Avahi client fails at once, as on a host without
    // the daemon.
    const test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str());
    const std::string blocked = "this host blocks Bonjour; listening without it (pair with the QR code)";

    auto c = config();
    c.advertise = true;
    const auto port = startServer(c);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(logs.waitFor("listening on port " + std::to_string(port) + " (TLS 1.3, not advertised)"))
        << logs.joined();
    EXPECT_EQ(logs.count(blocked), 1u) << logs.joined();
    EXPECT_FALSE(server->stats().advertised);
    EXPECT_EQ(server->stats().state, server::ServerState::listening);
    TestPhone phone;
    ASSERT_TRUE(phone.connect(port)) << phone.failure;
    EXPECT_TRUE(phone.greet()) << phone.failure;

    // The next server of this process goes straight to listening without advertising.
    LogCollector secondLogs;
    server::StreamServer second(*ring, c);
    second.setLogHandler(secondLogs.handler());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(waitUntil([&] { return second.stats().port != 0; }));
    EXPECT_TRUE(secondLogs.waitFor("(TLS 1.3, not advertised)")) << secondLogs.joined();
    EXPECT_EQ(secondLogs.count(blocked), 0u) << secondLogs.joined();
    EXPECT_FALSE(second.stats().advertised);
}

}  // namespace
}  // namespace tidewarden::test
