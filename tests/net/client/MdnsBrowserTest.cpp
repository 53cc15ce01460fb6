// Browsing "_tidewarden._tcp" through a real Avahi daemon restricted to the loopback interface
// (scripts/avahi-test-daemon). Records are published with our advertiser and, for the hostile
// ones, with the Avahi client API directly.

#include "net/client/MdnsBrowser.h"
#include "net/server/MdnsAdvertiser_linux.h"
#include "security/Encoding.h"
#include "tests/support/AvahiTestDaemons.h"

#include <gtest/gtest.h>

#include <avahi-client/publish.h>
#include <avahi-common/error.h>

#include <algorithm>
#include <map>
#include <thread>

// libdbus takes two of its own mutexes in both orders (see ServerMdnsTest.cpp).
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

namespace tidewarden::test {
namespace {

security::SenderId idOf(std::uint8_t seed) {
    security::SenderId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 17 + i);
    return id;
}
std::string hexOf(const security::SenderId& id) { return security::toHex(id.data(), id.size()); }

TEST(SenderTxt, TakesVersionOneWithA32DigitIdAndExplainsEverythingElse) {
    const std::string good = hexOf(idOf(1));
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::vector<std::string> txt;
        bool valid;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"v=1", "id=" + good}, true, ""},
        {{"id=" + upper, "V=1", "extra=yes"}, true, ""},
        {{"v=1", "id=" + good, "id=zz"}, true, ""},  // the first occurrence of a key counts
        {{"id=" + good}, false, "its record has no protocol version"},
        {{"v=2", "id=" + good}, false, "it speaks protocol version 2, not 1"},
        {{"v=", "id=" + good}, false, "it speaks protocol version , not 1"},
        {{"v=1"}, false, "its record has no sender id"},
        {{"v=1", "id"}, false, "its sender id is not 32 hexadecimal digits"},
        {{"v=1", "id=" + good.substr(2)}, false, "its sender id is not 32 hexadecimal digits"},
        {{"v=1", "id=" + good + "00"}, false, "its sender id is not 32 hexadecimal digits"},
        {{"v=1", "id=" + std::string(31, '0') + "g"}, false, "its sender id is not 32 hexadecimal digits"},
        {{"v=1", std::string("id=") + std::string(16, '\0') + std::string(16, '0')},
         false,
         "its sender id is not 32 hexadecimal digits"},
        {{}, false, "its record has no protocol version"},
    };
    for (const auto& c : cases) {
        std::string reason;
        const auto id = client::readSenderTxt(c.txt, &reason);
        ASSERT_EQ(id.has_value(), c.valid) << (c.txt.empty() ? "(empty)" : c.txt.back()) << ": " << reason;
        if (c.valid) EXPECT_EQ(*id, idOf(1));
        else EXPECT_EQ(reason, c.reason);
    }
    // A long version is cut in the sentence.
    std::string reason;
    EXPECT_FALSE(client::readSenderTxt({"v=" + std::string(300, '9')}, &reason));
    EXPECT_EQ(reason, "it speaks protocol version 99999999..., not 1");
}

// Many services in few entry groups (the daemon allows a few dozen entries per group), with one
// client: a flood as a hostile host on the network could send.
class BulkPublisher {
public:
    bool start(std::string* error) {
        poll_ = avahi_threaded_poll_new();
        int e = 0;
        client_ = poll_ ? avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &e)
                        : nullptr;
        if (!client_) {
            *error = std::string("avahi client: ") + avahi_strerror(e);
            return false;
        }
        return avahi_threaded_poll_start(poll_) >= 0;
    }
    // Publishes (name, port, txt) services, 24 to a group.
    bool publish(const std::vector<std::tuple<std::string, std::uint16_t, std::vector<std::string>>>& services,
                 std::string* error) {
        avahi_threaded_poll_lock(poll_);
        bool ok = true;
        AvahiEntryGroup* group = nullptr;
        for (std::size_t i = 0; i < services.size() && ok; ++i) {
            if (i % 24 == 0) {
                if (group) ok = avahi_entry_group_commit(group) >= 0;
                group = avahi_entry_group_new(client_, nullptr, nullptr);
                if (!group) ok = false;
            }
            if (!ok) break;
            const auto& [name, port, txt] = services[i];
            AvahiStringList* list = nullptr;
            for (auto it = txt.rbegin(); it != txt.rend(); ++it) list = avahi_string_list_add(list, it->c_str());
            const int r =
                avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                     name.c_str(), "_tidewarden._tcp", nullptr, nullptr, port, list);
            avahi_string_list_free(list);
            if (r < 0) {
                *error = name + ": " + avahi_strerror(r);
                ok = false;
            }
        }
        if (ok && group) ok = avahi_entry_group_commit(group) >= 0;
        if (!ok && error->empty()) *error = avahi_strerror(avahi_client_errno(client_));
        avahi_threaded_poll_unlock(poll_);
        return ok;
    }
    ~BulkPublisher() {
        if (poll_) avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

private:
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
};

class MdnsBrowsing : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemons().started) GTEST_SKIP() << "Avahi test daemons cannot run here: " << daemons().problem;
    }
    void advertise(server::MdnsAdvertiser& advertiser, const std::string& name, std::uint16_t port,
                   std::vector<std::string> txt) {
        std::string error;
        ASSERT_TRUE(advertiser.start(name, "_tidewarden._tcp", port, std::move(txt), nullptr, &error)) << error;
    }
    // Waits until the browser is settled and shows exactly `count` senders whose names start with
    // `prefix` (the daemon outlives each test, and so do its records); collects what it skipped.
    bool waitFor(client::MdnsBrowser& browser, const std::string& prefix, std::size_t count,
                 std::chrono::seconds guard = 20s) {
        auto seen = browser.generation();
        const auto end = std::chrono::steady_clock::now() + guard;
        for (;;) {
            for (auto& s : browser.takeSkipped()) skipped[s.name] = s.reason;
            const auto senders = browser.senders();
            const auto shown = std::count_if(senders.begin(), senders.end(),
                                             [&](const auto& s) { return s.name.rfind(prefix, 0) == 0; });
            if (static_cast<std::size_t>(shown) == count && browser.settled()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            seen = browser.waitForChange(seen, 200ms);
        }
    }
    // The daemon may still be announcing some records when the browser has settled: waits until
    // each of `names` has been reported as skipped.
    bool waitForSkipped(client::MdnsBrowser& browser, const std::vector<std::string>& names,
                        std::chrono::seconds guard = 20s) {
        const auto end = std::chrono::steady_clock::now() + guard;
        for (;;) {
            for (auto& s : browser.takeSkipped()) skipped[s.name] = s.reason;
            if (std::all_of(names.begin(), names.end(), [&](const auto& n) { return skipped.count(n) > 0; }))
                return true;
            if (std::chrono::steady_clock::now() > end) return false;
            browser.waitForChange(browser.generation(), 200ms);
        }
    }
    static std::map<std::string, client::AdvertisedSender> byName(
        const std::vector<client::AdvertisedSender>& senders) {
        std::map<std::string, client::AdvertisedSender> m;
        for (const auto& s : senders) m[s.name] = s;
        return m;
    }

    static AvahiDaemons& daemons() { return AvahiDaemons::shared(); }
    std::map<std::string, std::string> skipped;  // name -> reason
};

TEST_F(MdnsBrowsing, ListsTwoSendersWithTheirPortsAndIdsAndSkipsMalformedRecords) {
    server::MdnsAdvertiser a, b, noId, badHex, v2;
    advertise(a, "Two Studio A", 50001, {"v=1", "id=" + hexOf(idOf(1))});
    advertise(b, "Two Kitchen \xE2\x80\xA2 B", 50002, {"v=1", "id=" + hexOf(idOf(2))});
    advertise(noId, "No Id", 50003, {"v=1"});
    advertise(badHex, "Bad Hex", 50004, {"v=1", "id=" + std::string(32, 'x')});
    advertise(v2, "Version Two", 50005, {"v=2", "id=" + hexOf(idOf(3))});

    client::MdnsBrowser browser;
    std::string error;
    ASSERT_TRUE(browser.start(&error)) << error;
    ASSERT_TRUE(waitFor(browser, "Two ", 2)) << browser.senders().size() << " senders";
    EXPECT_TRUE(waitForSkipped(browser, {"No Id", "Bad Hex", "Version Two"}));
    const auto found = byName(browser.senders());
    ASSERT_EQ(found.count("Two Studio A"), 1u);
    ASSERT_EQ(found.count("Two Kitchen \xE2\x80\xA2 B"), 1u);
    EXPECT_EQ(found.at("Two Studio A").port, 50001);
    EXPECT_EQ(found.at("Two Studio A").host, "127.0.0.1");
    EXPECT_EQ(found.at("Two Studio A").senderId, idOf(1));
    EXPECT_EQ(found.at("Two Kitchen \xE2\x80\xA2 B").port, 50002);
    EXPECT_EQ(found.at("Two Kitchen \xE2\x80\xA2 B").senderId, idOf(2));
    EXPECT_EQ(skipped["No Id"], "its record has no sender id");
    EXPECT_EQ(skipped["Bad Hex"], "its sender id is not 32 hexadecimal digits");
    EXPECT_EQ(skipped["Version Two"], "it speaks protocol version 2, not 1");
    EXPECT_EQ(browser.failure(), "");
}

TEST_F(MdnsBrowsing, SeesASenderThatAppearsLaterAndForgetsOneThatLeaves) {
    client::MdnsBrowser browser;
    std::string error;
    ASSERT_TRUE(browser.start(&error)) << error;
    ASSERT_TRUE(waitFor(browser, "Late ", 0));
    {
        server::MdnsAdvertiser late;
        advertise(late, "Late Desk", 50011, {"v=1", "id=" + hexOf(idOf(4))});
        ASSERT_TRUE(waitFor(browser, "Late ", 1));
        EXPECT_EQ(byName(browser.senders())["Late Desk"].port, 50011);
    }
    EXPECT_TRUE(waitFor(browser, "Late ", 0));
    // It comes back on another port: seen with the new one.
    server::MdnsAdvertiser again;
    advertise(again, "Late Desk", 50012, {"v=1", "id=" + hexOf(idOf(4))});
    ASSERT_TRUE(waitFor(browser, "Late ", 1));
    EXPECT_EQ(byName(browser.senders())["Late Desk"].port, 50012);

    // Back at once under the same name on another port: resolving again shows the new port.
    again.stop();
    server::MdnsAdvertiser quick;
    advertise(quick, "Late Desk", 50013, {"v=1", "id=" + hexOf(idOf(4))});
    // The daemon may take a while to announce the new record on a loaded machine: ask again until
    // a deadline rather than a number of times, since a refresh may answer at once.
    bool moved = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!moved && std::chrono::steady_clock::now() < deadline) {
        browser.refresh();
        browser.waitForChange(browser.generation(), 200ms);
        moved = byName(browser.senders())["Late Desk"].port == 50013;
        if (!moved) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(moved);
}

TEST_F(MdnsBrowsing, AFloodOfBadAdvertisementsIsSkippedOnceEachAndTheRealSendersStillShow) {
    std::vector<std::tuple<std::string, std::uint16_t, std::vector<std::string>>> flood;
    for (int i = 0; i < 300; ++i) {
        std::vector<std::string> txt;
        if (i % 3 == 0) txt = {"v=1"};
        else if (i % 3 == 1) txt = {"v=1", "id=" + std::to_string(i)};
        else txt = {"v=9", "id=" + hexOf(idOf(9))};
        flood.emplace_back("Flood " + std::to_string(i), static_cast<std::uint16_t>(40000 + i), txt);
    }
    flood.insert(flood.begin() + 150, {"Real One", 50021, {"v=1", "id=" + hexOf(idOf(5))}});
    flood.emplace_back("Real Two", 50022, std::vector<std::string>{"v=1", "id=" + hexOf(idOf(6))});
    BulkPublisher publisher;
    std::string error;
    ASSERT_TRUE(publisher.start(&error)) << error;
    ASSERT_TRUE(publisher.publish(flood, &error)) << error;

    client::MdnsBrowser browser;
    ASSERT_TRUE(browser.start(&error)) << error;
    EXPECT_TRUE(waitFor(browser, "Real ", 2, 60s));
    // The daemon may still be announcing the last groups: wait for every one to be reported.
    const auto flooded = [&] {
        return std::count_if(skipped.begin(), skipped.end(),
                             [](const auto& s) { return s.first.rfind("Flood ", 0) == 0; });
    };
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         flooded() < 300 && std::chrono::steady_clock::now() < end;) {
        browser.waitForChange(browser.generation(), 200ms);
        for (auto& s : browser.takeSkipped()) skipped[s.name] = s.reason;
    }
    EXPECT_EQ(flooded(), 300);
    const auto found = byName(browser.senders());
    EXPECT_EQ(found.count("Real One") + found.count("Real Two"), 2u);
    EXPECT_EQ(skipped["Flood 3"], "its record has no sender id");
    EXPECT_EQ(skipped["Flood 4"], "its sender id is not 32 hexadecimal digits");
    EXPECT_EQ(skipped["Flood 5"], "it speaks protocol version 9, not 1");
    // Each once: nothing more is reported while the records stay as they are.
    EXPECT_TRUE(browser.takeSkipped().empty());
}

}  // namespace
}  // namespace tidewarden::test
