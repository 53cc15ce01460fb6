// Choosing the computer to connect to among the advertisements mDNS shows, and the lines that
// describe them.

#include "receiver/SenderDiscovery.h"

#include <gtest/gtest.h>

namespace tidewarden::receiver {
namespace {

security::SenderId id(std::uint8_t b) {
    security::SenderId s{};
    s.fill(b);
    return s;
}

client::AdvertisedSender advert(const std::string& name, std::uint8_t idByte, std::uint16_t port) {
    return {name, "127.0.0.1", port, id(idByte)};
}

ReceiverCredentials pairedWith(std::initializer_list<std::uint8_t> ids) {
    ReceiverCredentials store;
    for (const auto b : ids) {
        PairedComputer c;
        c.senderId = id(b);
        c.name = "stored " + std::to_string(b);
        store.computers.push_back(c);
    }
    return store;
}

TEST(SenderChoice, PicksTheOnePairedComputerOrExplainsWhyNot) {
    using Kind = SenderChoice::Kind;
    const std::vector<client::AdvertisedSender> shown = {
        advert("Kitchen", 1, 50001), advert("Studio", 2, 50002),
        advert("Studio", 2, 50002),  // the same one on another interface
        advert("Garage", 3, 50003)};
    struct Case {
        std::string what;
        ReceiverCredentials store;
        std::string wanted;
        Kind kind;
        std::string name;  // of the choice, or the names listed
    };
    const std::vector<Case> cases = {
        {"one paired among others", pairedWith({2}), "", Kind::found, "Studio"},
        {"nothing paired", pairedWith({9}), "", Kind::none, ""},
        {"two paired", pairedWith({1, 3}), "", Kind::several, "Kitchen,Garage"},
        {"named and paired", pairedWith({1, 3}), "Garage", Kind::found, "Garage"},
        {"named but another id", pairedWith({1}), "Garage", Kind::notPaired, ""},
        {"named but absent", pairedWith({1}), "Attic", Kind::none, ""},
        {"names are exact", pairedWith({1}), "kitchen", Kind::none, ""},
    };
    for (const auto& c : cases) {
        const auto choice = chooseAdvertised(shown, c.store, c.wanted);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        if (c.kind == Kind::found) {
            EXPECT_EQ(choice.sender.name, c.name) << c.what;
            EXPECT_EQ(choice.computer.senderId, choice.sender.senderId) << c.what;
            EXPECT_EQ(choice.computer.name, "stored " + std::to_string(choice.sender.senderId[0])) << c.what;
        }
        if (c.kind == Kind::several) {
            std::string names;
            for (const auto& n : choice.names) names += (names.empty() ? "" : ",") + n;
            EXPECT_EQ(names, c.name) << c.what;
        }
    }
}

TEST(SenderChoice, FollowsAChosenComputerByItsIdPreferringItsName) {
    const std::vector<client::AdvertisedSender> shown = {advert("Studio #2", 2, 50010), advert("Studio", 2, 50011),
                                                         advert("Other", 4, 50012)};
    EXPECT_EQ(findAdvertised(shown, id(2), "Studio")->port, 50011);
    EXPECT_EQ(findAdvertised(shown, id(2), "Renamed")->port, 50010);  // restarted under another name
    EXPECT_FALSE(findAdvertised(shown, id(7), "Other"));              // a name alone is not the computer
}

TEST(SkippedLines, NameTheAdvertisementWhenItHasAName) {
    EXPECT_EQ(skippedLine({"No Id", "its record has no sender id"}), "skipped \"No Id\": its record has no sender id");
    EXPECT_EQ(skippedLine({"", "too many advertisements"}), "too many advertisements");
}

}  // namespace
}  // namespace tidewarden::receiver
