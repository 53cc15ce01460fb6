// mDNS advertising through a real Avahi daemon, restricted to the loopback interface
// (scripts/avahi-test-daemon), checked with avahi-browse, a client we did not write.

#include "security/Encoding.h"
#include "tests/support/AvahiTestDaemons.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ThreadNames.h"

#include <set>
#include <sstream>

// libdbus (under the Avahi client) takes two of its own mutexes in one order while connecting
// and in the other while disconnecting; ThreadSanitizer reports that as a lock-order inversion
// inside libdbus. Nothing of ours holds a lock across those calls.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

namespace tidewarden::test {
namespace {

// avahi-browse -p escapes a label's bytes as \DDD (decimal) or \c.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
    return fields;
}

using ServerMdns = ServerFixture;

TEST_F(ServerMdns, AdvertisesNamePortAndTxtRecordThroughAvahi) {
    AvahiDaemons daemons;
    if (!daemons.started) GTEST_SKIP() << "Avahi test daemons cannot run here: " << daemons.problem;

    auto c = config();
    c.advertise = true;
    c.name = "Studio A (Test); mix.1";
    const auto port = startServer(std::move(c));
    ASSERT_NE(port, 0);
    EXPECT_TRUE(logs.waitFor("listening on port " + std::to_string(port) + " (TLS 1.3)")) << logs.joined();
    EXPECT_TRUE(server->stats().advertised);

    // A second instance with the same source name (another track of the same name) is advertised
    // too, under the next free name, the way an mDNS responder renames a colliding service.
    LogCollector secondLogs;
    auto c2 = config();
    c2.advertise = true;
    c2.name = "Studio A (Test); mix.1";
    server::StreamServer second(*ring, c2);
    second.setLogHandler(secondLogs.handler());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(waitUntil([&] { return second.stats().port != 0; }));

    const auto& id = store.identity().senderId;
    const std::string idTxt = "\"id=" + security::toHex(id.data(), id.size()) + "\"";
    std::vector<std::string> found, renamed;
    waitUntil(
        [&] {
            const auto [status, output] = runShell("avahi-browse -rpt _tidewarden._tcp");
            for (const auto& line : split(output, '\n')) {
                const auto fields = split(line, ';');
                if (fields.size() < 10 || fields[0] != "=") continue;
                if (unescape(fields[3]) == "Studio A (Test); mix.1") found = fields;
                if (unescape(fields[3]) == "Studio A (Test); mix.1 #2") renamed = fields;
            }
            if (found.empty() || renamed.empty()) std::this_thread::sleep_for(200ms);
            return !found.empty() && !renamed.empty();
        },
        20s);
    ASSERT_FALSE(found.empty() || renamed.empty()) << "avahi-browse never resolved both services\n"
                                                   << runShell("avahi-browse -rpt _tidewarden._tcp").second;
    // Which of the two keeps the plain name depends on which finished probing first.
    EXPECT_EQ(std::set<std::string>({found[8], renamed[8]}),
              std::set<std::string>({std::to_string(port), std::to_string(second.stats().port)}));
    EXPECT_TRUE(second.stats().advertised);
    // Both on the process's one connection to the daemon.
    EXPECT_EQ(threadNames().count("tw-mdns"), 1u);
    EXPECT_EQ(secondLogs.count("blocks Bonjour"), 0u) << secondLogs.joined();
    EXPECT_EQ(found[1], "lo");
    EXPECT_EQ(found[2], "IPv4");
    EXPECT_EQ(found[4], "_tidewarden._tcp");
    EXPECT_EQ(found[7], "127.0.0.1");
    for (const auto* entry : {&found, &renamed}) {
        EXPECT_NE((*entry)[9].find("\"v=1\""), std::string::npos) << (*entry)[9];
        EXPECT_NE((*entry)[9].find(idTxt), std::string::npos) << (*entry)[9];
    }
    EXPECT_EQ(logs.count("blocks Bonjour"), 0u) << logs.joined();

    // A phone finds the advertised port usable.
    TestPhone phone;
    ASSERT_TRUE(phone.connect(static_cast<std::uint16_t>(std::stoi(found[8])))) << phone.failure;
    EXPECT_TRUE(phone.greet()) << phone.failure;
    server.reset();  // withdraw before the daemons go
}

}  // namespace
}  // namespace tidewarden::test
