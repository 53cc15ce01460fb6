#include "receiver/PairingLinkReader.h"
#include "receiver/ReceiverStore.h"
#include "net/protocol/PairingLink.h"
#include "security/Encoding.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tidewarden::receiver {
namespace {

namespace fs = std::filesystem;

PairedComputer computer(std::uint8_t seed, std::string name) {
    PairedComputer c;
    c.senderId.fill(seed);
    c.fingerprint.fill(static_cast<std::uint8_t>(seed + 1));
    c.key.fill(static_cast<std::uint8_t>(seed + 2));
    c.host = "127.0.0.1";
    c.port = 50123;
    c.name = std::move(name);
    return c;
}

TEST(ReceiverStore, RoundTripsAndKeepsNamesWithSpaces) {
    ReceiverCredentials creds;
    creds.deviceId.fill(7);
    rememberComputer(creds, computer(1, "Mix A/B \xc2\xb7 Studio"));
    rememberComputer(creds, computer(2, ""));
    auto replaced = computer(1, "Renamed");
    replaced.port = 60000;
    rememberComputer(creds, replaced);  // same sender id: replaces
    const auto parsed = parseReceiverFile(formatReceiverFile(creds), nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->deviceId, creds.deviceId);
    ASSERT_EQ(parsed->computers.size(), 2u);
    EXPECT_EQ(parsed->computers[0].name, "Renamed");
    EXPECT_EQ(parsed->computers[0].port, 60000);
    EXPECT_EQ(parsed->computers[0].key, replaced.key);
    EXPECT_EQ(parsed->computers[1].name, "");
}

TEST(ReceiverStore, ADamagedLineCostsThatLineOnly) {
    ReceiverCredentials creds;
    creds.deviceId.fill(3);
    rememberComputer(creds, computer(1, "Good"));
    std::string text = formatReceiverFile(creds);
    text += "computer 00 11 22 - 1 -\n";  // short fields
    text += "computer " + std::string(32, 'a') + " " + std::string(64, 'b') + " " + std::string(64, 'c') +
            " h 70000 -\n";  // port
    text += "something else\n";
    const auto parsed = parseReceiverFile(text, nullptr);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->computers.size(), 1u);
    EXPECT_EQ(parsed->computers[0].name, "Good");

    std::string error;
    EXPECT_FALSE(parseReceiverFile("tidewarden-pairing 1\n", &error));
    EXPECT_EQ(error, "unrecognised receiver store format");
    EXPECT_FALSE(parseReceiverFile("tidewarden-receiver 1\ndevice xyz\n", &error));
}

TEST(ReceiverStore, MakesAPrivateFileOnceAndKeepsItsDeviceId) {
    const tidewarden::test::TempDir temp;
    const fs::path folder = temp.path();
    const std::string path = (folder / "deep" / "receiver").string();
    std::string error;
    const auto first = loadOrCreateReceiverStore(path, &error);
    ASSERT_TRUE(first) << error;
    const auto second = loadOrCreateReceiverStore(path, &error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(first->deviceId, second->deviceId);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder / "deep").permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // A file that exists but cannot be read is an error, never replaced by a new identity.
    { std::ofstream(path) << "garbage"; }
    EXPECT_FALSE(loadOrCreateReceiverStore(path, &error));
}

// Receivers that start and pair at the same moment: one device id for all, and every pairing
// kept, although each saves from what it read before the others saved.
TEST(ReceiverStore, ReceiversSavingAtOnceLoseNothing) {
    const tidewarden::test::TempDir temp;
    const fs::path folder = temp.path();
    const std::string path = (folder / "receiver").string();
    constexpr int kReceivers = 8;
    std::vector<std::optional<ReceiverCredentials>> loaded(kReceivers);
    std::vector<bool> stored(kReceivers, false);
    {
        std::vector<std::thread> threads;
        std::atomic<int> arrived{0};
        for (int i = 0; i < kReceivers; ++i)
            threads.emplace_back([&, i] {
                ++arrived;
                while (arrived.load() < kReceivers) std::this_thread::yield();
                std::string error;
                loaded[static_cast<std::size_t>(i)] = loadOrCreateReceiverStore(path, &error);
                if (!loaded[static_cast<std::size_t>(i)]) return;
                auto c = computer(static_cast<std::uint8_t>(0x10 * (i + 1)), "Desk " + std::to_string(i));
                stored[static_cast<std::size_t>(i)] =
                    storeComputer(path, *loaded[static_cast<std::size_t>(i)], c, &error);
            });
        for (auto& t : threads) t.join();
    }
    std::string error;
    const auto final = loadOrCreateReceiverStore(path, &error);
    ASSERT_TRUE(final) << error;
    EXPECT_EQ(final->computers.size(), static_cast<std::size_t>(kReceivers));
    for (int i = 0; i < kReceivers; ++i) {
        ASSERT_TRUE(loaded[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(loaded[static_cast<std::size_t>(i)]->deviceId, final->deviceId) << i;
        EXPECT_TRUE(stored[static_cast<std::size_t>(i)]) << i;
    }

    // A file that now holds another device id keeps its pairings: the late pairing is refused.
    auto stale = *final;
    stale.deviceId.fill(0xEE);
    EXPECT_FALSE(storeComputer(path, stale, computer(0xA0, "Late"), &error));
    EXPECT_NE(error.find("another device id"), std::string::npos) << error;
    EXPECT_EQ(loadOrCreateReceiverStore(path, &error)->computers.size(), static_cast<std::size_t>(kReceivers));
}

TEST(PairingLinkReader, ReadsTheLinkTheComputerMakes) {
    std::array<std::uint8_t, 16> id{}, token{};
    std::array<std::uint8_t, 32> fp{};
    for (std::size_t i = 0; i < 16; ++i)
        id[i] = static_cast<std::uint8_t>(i), token[i] = static_cast<std::uint8_t>(0xF0 + i);
    for (std::size_t i = 0; i < 32; ++i) fp[i] = static_cast<std::uint8_t>(i * 7);
    const auto uri = protocol::pairingLink(id, fp, token, "10.0.0.2", 50001, "Mix A/B \xc2\xb7 x");
    std::string error;
    const auto link = readPairingLink(uri, &error);
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(link->senderId, id);
    EXPECT_EQ(link->fingerprint, fp);
    EXPECT_EQ(link->token, token);
    EXPECT_EQ(link->host, "10.0.0.2");
    EXPECT_EQ(link->port, 50001);
    EXPECT_EQ(link->name, "Mix A/B \xc2\xb7 x");
}

TEST(PairingLinkReader, RefusesMalformedLinksWithOneSentence) {
    const std::string id(32, 'a'), fp = "fp=" + std::string(43, 'A'), t = "t=" + std::string(22, 'A');
    const std::string good = "tidewarden://pair?v=1&id=" + id + "&" + fp + "&" + t + "&h=1.2.3.4&p=5&n=x";
    ASSERT_TRUE(readPairingLink(good, nullptr));
    const std::vector<std::string> bad = {
        "https://pair?v=1",
        "tidewarden://pair?v=2&id=" + id + "&" + fp + "&" + t + "&p=5",
        "tidewarden://pair?v=1&id=" + id.substr(1) + "&" + fp + "&" + t + "&p=5",
        "tidewarden://pair?v=1&id=" + id + "&fp=AAAA&" + t + "&p=5",
        "tidewarden://pair?v=1&id=" + id + "&" + fp + "&t=*&p=5",
        "tidewarden://pair?v=1&id=" + id + "&" + fp + "&" + t + "&p=0",
        "tidewarden://pair?v=1&id=" + id + "&" + fp + "&" + t + "&p=65536",
        "tidewarden://pair?v=1&id=" + id + "&" + fp + "&" + t,
        "tidewarden://pair?v=1&id=" + id + "&" + fp + "&" + t + "&p=5&n=%4",
        "tidewarden://pair?v=1&id",
    };
    for (const auto& uri : bad) {
        std::string error;
        EXPECT_FALSE(readPairingLink(uri, &error)) << uri;
        EXPECT_FALSE(error.empty()) << uri;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace tidewarden::receiver
