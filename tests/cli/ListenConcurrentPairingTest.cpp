// Four `tidewarden listen` runs pair with four `tidewarden share` senders at the same moment, all
// with one receiver store that does not exist yet: every pairing must end up in it, under one
// device id.

#include "receiver/ReceiverStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = TIDEWARDEN_PROGRAM;

// The race is about creating the store: all four receivers start while the file is missing, so
// their loads and saves can overlap. A pairing lost to another run's save shows up as a missing
// name, and a second device id shows up in the last loop, where the senders would not know the
// receiver.
TEST(ListenConcurrentPairing, FourReceiversPairingAtOnceAllReachTheOneStore) {
    const tidewarden::test::TempDir temp;
    const fs::path folder = temp.path();
    const std::vector<std::string> env{tidewarden::test::configHomeVariable((folder / "config").string())};
    const std::string store = (folder / "receiver").string();
    // The expected set of names below spells out Desk 0 to Desk 3, so a change here needs a change
    // there.
    constexpr int kPairs = 4;

    std::vector<std::unique_ptr<ChildProcess>> senders;
    std::vector<std::string> links;
    for (int i = 0; i < kPairs; ++i)
        senders.push_back(std::make_unique<ChildProcess>(
            kProgram,
            std::vector<std::string>{"share", "--no-advertise", "--port", "0", "--pair", "--tone", "440", "--name",
                                     "Desk " + std::to_string(i), "--store",
                                     (folder / ("sender" + std::to_string(i))).string()},
            env));
    // Waiting in a loop of its own lets the senders start up side by side. The links keep the
    // senders' order, so links[i] belongs to "Desk i".
    for (auto& sender : senders) {
        const auto link = sender->waitForLine("pairing link: ", 30s);
        ASSERT_TRUE(link) << sender->errors();
        links.push_back(*link);
    }

    // Start all receivers before waiting for the first one. A wait inside this loop would run the
    // pairings one after another and there would be no race left to test.
    std::vector<std::unique_ptr<ChildProcess>> receivers;
    for (int i = 0; i < kPairs; ++i)
        receivers.push_back(std::make_unique<ChildProcess>(
            kProgram,
            std::vector<std::string>{"listen", "--store", store, "--name", "Racer " + std::to_string(i), "--link",
                                     links[static_cast<std::size_t>(i)], "--host", "127.0.0.1", "--seconds", "0.1"},
            env));
    for (auto& receiver : receivers) {
        const auto status = receiver->wait(60s);
        ASSERT_TRUE(status) << "a receiver did not end";
        EXPECT_EQ(*status, 0) << receiver->errors();
        EXPECT_NE(receiver->output().find("paired: \"Desk "), std::string::npos) << receiver->output();
    }

    std::string error;
    const auto credentials = receiver::loadOrCreateReceiverStore(store, &error);
    ASSERT_TRUE(credentials) << error;
    // The order of the entries depends on which receiver saved first, so the names are compared as
    // a set.
    std::set<std::string> names;
    for (const auto& computer : credentials->computers) names.insert(computer.name);
    EXPECT_EQ(names, (std::set<std::string>{"Desk 0", "Desk 1", "Desk 2", "Desk 3"}));

    // Each sender knows the receiver by the device id the store holds: it authenticates with it.
    for (int i = 0; i < kPairs; ++i) {
        // With neither a link nor a code, this run has to get in with the stored key. Entry i need
        // not be "Desk i"; the loop goes through four entries, so the order does not matter.
        const auto r =
            runToEnd(kProgram,
                     {"listen", "--store", store, "--host", "127.0.0.1", "--port",
                      std::to_string(credentials->computers[static_cast<std::size_t>(i)].port), "--seconds", "0.1"},
                     30s, env);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (auto& sender : senders) sender->stop(5s);
}

}  // namespace
}  // namespace tidewarden::test
