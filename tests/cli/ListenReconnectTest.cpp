// Finding computers through mDNS and coming back after a computer stops: `tidewarden share`
// advertised through the loopback-only Avahi daemon (scripts/avahi-test-daemon) against
// `tidewarden senders` and `tidewarden listen`, all as child processes of the built program.

#include "audio/WavFile.h"
#include "net/client/MdnsBrowser.h"
#include "net/server/MdnsAdvertiser_linux.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/AvahiTestDaemons.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

// libdbus takes two of its own mutexes in both orders (see ServerMdnsTest.cpp).
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kProgram = TIDEWARDEN_PROGRAM;
constexpr auto kStartup = 20s;  // generous: sanitizer builds are slow to make an identity
constexpr auto kFinish = 30s;

struct Sender {
    std::unique_ptr<ChildProcess> process;
    std::string port, link, id;
};

class ListenReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!AvahiDaemons::shared().started)
            GTEST_SKIP() << "Avahi test daemons cannot run here: " << AvahiDaemons::shared().problem;
        env = {tidewarden::test::configHomeVariable(path("config"))};
    }
    void TearDown() override {
        for (auto& [name, s] : senders)
            if (s.process) s.process->stop(5s);
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Starts (or starts again, with the same store) an advertised sender named `name`.
    Sender& startSender(const std::string& name, std::vector<std::string> more = {}) {
        auto& s = senders[name];
        if (s.process) s.process->stop(5s);
        std::vector<std::string> args{"share",  "--port", "0",       "--pair",
                                      "--name", name,     "--store", path(name + ".store")};
        args.insert(args.end(), more.begin(), more.end());
        s.process = std::make_unique<ChildProcess>(kProgram, args, env);
        const auto port = s.process->waitForLine("port: ", kStartup);
        EXPECT_TRUE(port) << s.process->errors();
        s.port = port.value_or("");
        const auto link = s.process->waitForLine("pairing link: ", kStartup);
        EXPECT_TRUE(link) << s.process->errors();
        s.link = link.value_or("");
        const auto at = s.link.find("id=");
        s.id = at == std::string::npos ? "" : s.link.substr(at + 3, 32);
        return s;
    }
    void pairWith(const Sender& s) {
        const auto r =
            runToEnd(kProgram,
                     {"listen", "--name", "Test Receiver", "--link", s.link, "--host", "127.0.0.1", "--seconds", "0.1"},
                     kFinish, env);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::unique_ptr<ChildProcess> listen(std::vector<std::string> more) {
        more.insert(more.begin(), {"listen", "--name", "Test Receiver"});
        return std::make_unique<ChildProcess>(kProgram, more, env);
    }
    RunResult listenToEnd(std::vector<std::string> more) {
        more.insert(more.begin(), {"listen", "--name", "Test Receiver"});
        return runToEnd(kProgram, more, kFinish, env);
    }
    std::string receiverStoreText() const {
        std::ifstream file(folder / "config" / "Tidewarden" / "receiver");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    std::vector<std::string> env;
    std::map<std::string, Sender> senders;
};

void advertise(server::MdnsAdvertiser& advertiser, const std::string& name, std::uint16_t port,
               std::vector<std::string> txt) {
    std::string error;
    ASSERT_TRUE(advertiser.start(name, "_tidewarden._tcp", port, std::move(txt), nullptr, &error)) << error;
}

// Waits until a browser has shown every one of `names`, taken or skipped: a record is still being
// probed for a moment after it is published, and a short browse could miss it.
void waitUntilShown(const std::vector<std::string>& names) {
    client::MdnsBrowser browser;
    std::string error;
    ASSERT_TRUE(browser.start(&error)) << error;
    std::set<std::string> shown;
    const auto deadline = Clock::now() + 20s;
    for (auto generation = browser.generation();;) {
        for (const auto& s : browser.senders()) shown.insert(s.name);
        for (const auto& s : browser.takeSkipped()) shown.insert(s.name);
        if (std::all_of(names.begin(), names.end(), [&](const auto& n) { return shown.count(n) > 0; })) return;
        ASSERT_LT(Clock::now(), deadline) << "not all of the advertised computers were shown";
        generation = browser.waitForChange(generation, 200ms);
    }
}

// Publishes a decoy under `name`, as the browser then shows it. The daemon may still hold a stopped
// computer's records (its own and those it heard back on the loopback interface) for a moment, and
// a service published then collides and is renamed ("Name #2"): such a decoy is withdrawn and
// published again until it shows under the name itself.
std::unique_ptr<server::MdnsAdvertiser> advertiseAs(const std::string& name, std::uint16_t port,
                                                    const std::vector<std::string>& txt) {
    client::MdnsBrowser browser;
    std::string error;
    EXPECT_TRUE(browser.start(&error)) << error;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto decoy = std::make_unique<server::MdnsAdvertiser>();
        EXPECT_TRUE(decoy->start(name, "_tidewarden._tcp", port, txt, nullptr, &error)) << error;
        const auto shownBy = Clock::now() + 3s;
        auto generation = browser.generation();
        std::string shownAs;
        while (shownAs.empty() && Clock::now() < shownBy) {
            for (const auto& s : browser.senders())
                if (s.port == port) shownAs = s.name;
            if (!shownAs.empty()) break;
            const auto seen = generation;
            generation = browser.waitForChange(generation, 200ms);
            if (generation == seen) browser.refresh();  // quiet: resolve again, a record may have changed
        }
        if (shownAs == name) return decoy;
        decoy.reset();
        std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "the decoy never showed as \"" << name << "\"";
    return nullptr;
}

// A loopback port with nothing listening on it: one the system just handed out and took back.
std::uint16_t deadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(ListenReconnect, SendersListsEachComputerOnceWithPortIdAndPairingAndSkipsBadRecords) {
    auto& a = startSender("Desk A");
    auto& b = startSender("Desk \xE2\x80\xA2 B");
    ASSERT_NO_FATAL_FAILURE(pairWith(a));
    server::MdnsAdvertiser noId, badId, v2;
    advertise(noId, "Hostile No Id", 40001, {"v=1"});
    advertise(badId, "Hostile Bad Id", 40002, {"v=1", "id=" + std::string(32, 'g')});
    advertise(v2, "Hostile V2", 40003, {"v=2", "id=" + a.id});
    ASSERT_NO_FATAL_FAILURE(
        waitUntilShown({"Desk A", "Desk \xE2\x80\xA2 B", "Hostile No Id", "Hostile Bad Id", "Hostile V2"}));

    const auto r = runToEnd(kProgram, {"senders", "--seconds", "2"}, kFinish, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string lineA = "sender: \"Desk A\" 127.0.0.1:" + a.port + " id=" + a.id + " paired\n";
    const std::string lineB = "sender: \"Desk \xE2\x80\xA2 B\" 127.0.0.1:" + b.port + " id=" + b.id + " new\n";
    EXPECT_NE(r.out.find(lineA), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(lineA), r.out.rfind(lineA)) << r.out;
    EXPECT_NE(r.out.find(lineB), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Hostile"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tidewarden senders: skipped \"Hostile No Id\": its record has no sender id\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("tidewarden senders: skipped \"Hostile Bad Id\": its sender id is not 32 hexadecimal digits\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tidewarden senders: skipped \"Hostile V2\": it speaks protocol version 2, not 1\n"),
              std::string::npos)
        << r.err;

    // Without a daemon: one sentence.
    const auto none = runToEnd(
        "/usr/bin/env", {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + path("no-bus"), kProgram, "senders"}, kFinish, env);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.rfind("tidewarden senders: no mDNS daemon answers (", 0), 0u) << none.err;
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
}

TEST_F(ListenReconnect, ListenFindsThePairedComputerAndAsksForANameWhenThereAreSeveral) {
    auto& a = startSender("Find A");
    auto& b = startSender("Find B");
    ASSERT_NO_FATAL_FAILURE(pairWith(a));
    // B is not paired: connecting there would be rejected (status 3).
    const auto found = listenToEnd({"--seconds", "0.2"});
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("format: "), std::string::npos) << found.out;

    ASSERT_NO_FATAL_FAILURE(pairWith(b));
    const auto several = listenToEnd({"--seconds", "0.2"});
    EXPECT_EQ(several.status, 1);
    EXPECT_NE(several.err.find("several paired computers are on the network"), std::string::npos) << several.err;
    EXPECT_NE(several.err.find("\"Find A\""), std::string::npos) << several.err;
    EXPECT_NE(several.err.find("\"Find B\""), std::string::npos) << several.err;
    EXPECT_NE(several.err.find("--sender NAME"), std::string::npos) << several.err;

    const auto named = listenToEnd({"--sender", "Find B", "--seconds", "0.2"});
    EXPECT_EQ(named.status, 0) << named.err;
    // The address it was found at is the one remembered.
    EXPECT_NE(receiverStoreText().find(" 127.0.0.1 " + b.port + " "), std::string::npos) << receiverStoreText();
}

TEST_F(ListenReconnect, ListenWaitsForANamedComputerThatAppearsLater) {
    auto& late = startSender("Late Desk");
    ASSERT_NO_FATAL_FAILURE(pairWith(late));
    ASSERT_EQ(late.process->stop(5s), 0);
    late.process.reset();

    auto receiver = listen({"--sender", "Late Desk", "--seconds", "0.3"});
    EXPECT_TRUE(receiver->waitForError("waiting for \"Late Desk\" to appear on the network", 10s))
        << receiver->errors();
    startSender("Late Desk");
    EXPECT_EQ(receiver->wait(kFinish), 0) << receiver->errors();
    EXPECT_NE(receiver->output().find("format: "), std::string::npos) << receiver->output();
}

// Stopped (SIGTERM: the computer says Stop) or killed (SIGKILL: the connection just ends), the
// computer comes back with the same identity on another port; the receiver resumes and its
// recording keeps to the wall clock.
TEST_F(ListenReconnect, ResumesAfterTheComputerStopsOrDiesAndTheRecordingKeepsTime) {
    for (const int how : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(how == SIGTERM ? "SIGTERM" : "SIGKILL");
        const std::string name = how == SIGTERM ? "Restart Term" : "Restart Kill";
        auto* s = &startSender(name);
        ASSERT_NO_FATAL_FAILURE(pairWith(*s));
        const std::string recording = path(name + ".wav");
        auto receiver = listen({"--sender", name, "--out", recording});
        ASSERT_TRUE(receiver->waitForLine("format: ", kStartup)) << receiver->errors();
        const auto firstAudio = Clock::now();
        std::this_thread::sleep_for(700ms);

        const std::string oldPort = s->port;
        const auto killed = Clock::now();
        s->process->signal(how);
        ASSERT_TRUE(s->process->wait(10s));
        const auto exited = Clock::now();
        ASSERT_TRUE(receiver->waitForLine("status: reconnecting", 10s)) << receiver->errors();
        const auto beforeRestart = Clock::now();
        s = &startSender(name);
        const auto restarted = Clock::now();
        ASSERT_TRUE(receiver->waitForLine("format: ", 6s)) << receiver->errors();
        const auto resumed = Clock::now();
        EXPECT_LT(resumed - restarted, 6s);
        ASSERT_TRUE(receiver->waitForLine("status: none", 5s)) << receiver->output();
        std::this_thread::sleep_for(700ms);
        receiver->signal(SIGTERM);
        const auto stopped = Clock::now();
        ASSERT_EQ(receiver->wait(kFinish), 0) << receiver->errors();

        EXPECT_NE(receiver->output().find(" 1 gaps, 2 epochs\n"), std::string::npos) << receiver->output();
        EXPECT_EQ(receiver->errors().find("rejected"), std::string::npos) << receiver->errors();
        std::string error;
        const auto wav = audio::readWavFile(recording, &error);
        ASSERT_TRUE(wav) << error;
        const double seconds = static_cast<double>(wav->frames()) / 48000.0;
        const double elapsed = std::chrono::duration<double>(stopped - firstAudio).count();
        // One packet (10 ms), and what this test's own view of the child's output adds to it.
        EXPECT_NEAR(seconds, elapsed, 0.010 + 0.040) << "port " << oldPort << " then " << s->port;
        // The time without audio is silence in the file, as long as the computer was away. This
        // test sees that time only through the children's output, so it bounds it from both sides:
        // no audio can come between the old computer's exit and the new one's start, and all of it
        // lies between the signal and the moment the receiver said it had the format again (how
        // long the old computer takes to act on SIGTERM, and how late this test reads the line,
        // depend on the machine's load).
        std::size_t longestZeroRun = 0, run = 0;
        for (std::size_t f = 0; f < wav->frames(); ++f) {
            run = wav->samples[f * 2] == 0.0f && wav->samples[f * 2 + 1] == 0.0f ? run + 1 : 0;
            longestZeroRun = std::max(longestZeroRun, run);
        }
        const double silent = static_cast<double>(longestZeroRun) / 48000.0;
        EXPECT_GE(silent, std::chrono::duration<double>(beforeRestart - exited).count() - 0.010);
        EXPECT_LE(silent, std::chrono::duration<double>(resumed - killed).count() + 0.1);
        s->process->stop(5s);
        s->process.reset();
    }
}

// A computer that stops sending without closing (here: frozen by SIGSTOP) is given up after the
// silence limit (shortened for the test) and reached again once it runs.
TEST_F(ListenReconnect, ASilentComputerIsLeftAfterTheSilenceLimitAndReachedAgain) {
    auto& s = startSender("Frozen Desk");
    ASSERT_NO_FATAL_FAILURE(pairWith(s));
    auto receiver = std::make_unique<ChildProcess>(
        kProgram, std::vector<std::string>{"listen", "--name", "Test Receiver", "--sender", "Frozen Desk"},
        std::vector<std::string>{env[0], "TIDEWARDEN_LISTEN_SILENCE_MS=700"});
    ASSERT_TRUE(receiver->waitForLine("format: ", kStartup)) << receiver->errors();
    s.process->signal(SIGSTOP);
    const bool lost = receiver->waitForLine("status: reconnecting", 10s).has_value();
    s.process->signal(SIGCONT);
    ASSERT_TRUE(lost) << receiver->errors();
    EXPECT_NE(receiver->errors().find("; reconnecting\n"), std::string::npos) << receiver->errors();
    EXPECT_TRUE(receiver->waitForLine("format: ", 20s)) << receiver->errors();
    EXPECT_EQ(receiver->stop(kFinish), 0) << receiver->errors();
}

TEST_F(ListenReconnect, AForgottenReceiverEndsWithStatus3WithoutRetrying) {
    auto& s = startSender("Forgetful Desk");
    ASSERT_NO_FATAL_FAILURE(pairWith(s));
    auto receiver = listen({"--sender", "Forgetful Desk"});
    ASSERT_TRUE(receiver->waitForLine("format: ", kStartup)) << receiver->errors();
    const std::string store = receiverStoreText();
    const auto device = store.find("device ");
    ASSERT_NE(device, std::string::npos) << store;
    ASSERT_TRUE(s.process->writeLine("forget " + store.substr(device + 7, 32)));
    EXPECT_EQ(receiver->wait(kFinish), 3) << receiver->errors();
    // The computer closes the connection right after its Error; when audio was still queued ahead
    // of the Error, the close takes the Error with it. The receiver then learns it on the one
    // reconnection its stored pairing allows, and still ends with status 3 instead of retrying.
    const auto& errors = receiver->errors();
    if (errors.find("rejected: This computer forgot this phone.") != std::string::npos) {
        EXPECT_EQ(receiver->output().find("status: reconnecting"), std::string::npos) << receiver->output();
    } else {
        EXPECT_NE(errors.find("rejected: This phone isn't paired with this computer."), std::string::npos) << errors;
        const auto first = receiver->output().find("status: reconnecting");
        ASSERT_NE(first, std::string::npos) << receiver->output();
        EXPECT_EQ(receiver->output().find("status: reconnecting", first + 1), std::string::npos) << receiver->output();
    }
}

TEST_F(ListenReconnect, AnotherCertificateAfterARestartStillEndsWithStatus4AndIsNotPinned) {
    auto& s = startSender("Pinned Desk", {"--no-advertise"});
    ASSERT_NO_FATAL_FAILURE(pairWith(s));
    const std::string port = s.port;
    const std::string before = receiverStoreText();
    auto receiver = listen({"--host", "127.0.0.1", "--port", port});
    ASSERT_TRUE(receiver->waitForLine("format: ", kStartup)) << receiver->errors();
    ASSERT_EQ(s.process->stop(5s), 0);
    ASSERT_TRUE(receiver->waitForLine("status: reconnecting", 10s)) << receiver->errors();
    // Another identity (its own store) on the same port.
    ChildProcess impostor(
        kProgram,
        {"share", "--no-advertise", "--port", port, "--name", "Pinned Desk", "--store", path("impostor.store")}, env);
    ASSERT_TRUE(impostor.waitForLine("port: ", kStartup)) << impostor.errors();
    EXPECT_EQ(receiver->wait(kFinish), 4) << receiver->errors();
    EXPECT_NE(receiver->errors().find("does not match the one pinned when pairing"), std::string::npos)
        << receiver->errors();
    EXPECT_EQ(receiverStoreText(), before);
    impostor.stop(5s);
}

TEST_F(ListenReconnect, AnAdvertisedPortThatDoesNotAnswerIsReportedAndLeftForTheRealOne) {
    auto& s = startSender("Ghost Desk");
    ASSERT_NO_FATAL_FAILURE(pairWith(s));
    const std::string id = s.id;
    ASSERT_EQ(s.process->stop(5s), 0);
    s.process.reset();

    const auto dead = deadPort();
    auto ghost = advertiseAs("Ghost Desk", dead, {"v=1", "id=" + id});
    ASSERT_TRUE(ghost);
    auto receiver = listen({"--sender", "Ghost Desk", "--seconds", "0.3"});
    const std::string complaint = "cannot reach \"Ghost Desk\" at 127.0.0.1:" + std::to_string(dead);
    ASSERT_TRUE(receiver->waitForError(complaint, 15s)) << receiver->errors();
    std::this_thread::sleep_for(1500ms);  // a few more attempts: reported once, not per attempt
    ghost.reset();
    startSender("Ghost Desk");
    EXPECT_EQ(receiver->wait(kFinish), 0) << receiver->errors();
    const auto& err = receiver->errors();
    EXPECT_EQ(err.find(complaint), err.rfind(complaint)) << err;
    EXPECT_NE(receiver->output().find("format: "), std::string::npos) << receiver->output();
}

// A host on the network advertises the paired computer's id (it is public, in the TXT record)
// with a certificate of its own. The receiver connects, sees the certificate is not the pinned
// one before sending anything, says so once and keeps looking until the real computer appears;
// two advertisements of one id are one computer to choose, not two.
TEST_F(ListenReconnect, AHostShowingThePairedComputersIdIsSkippedAndTheRealOneFound) {
    auto& s = startSender("Real Desk");
    ASSERT_NO_FATAL_FAILURE(pairWith(s));
    const std::string id = s.id;
    ASSERT_EQ(s.process->stop(5s), 0);
    s.process.reset();

    ChildProcess impostor(
        kProgram, {"share", "--no-advertise", "--port", "0", "--name", "Real Desk", "--store", path("impostor.store")},
        env);
    const auto impostorPort = impostor.waitForLine("port: ", kStartup);
    ASSERT_TRUE(impostorPort) << impostor.errors();
    auto decoy = advertiseAs("Real Desk", static_cast<std::uint16_t>(std::stoi(*impostorPort)), {"v=1", "id=" + id});
    ASSERT_TRUE(decoy);

    auto receiver = listen({"--seconds", "0.3"});
    const std::string complaint = "skipping \"Real Desk\" at 127.0.0.1:" + *impostorPort +
                                  ": the computer's certificate does not match the one pinned when pairing";
    ASSERT_TRUE(receiver->waitForError(complaint, 15s)) << receiver->errors();
    std::this_thread::sleep_for(1500ms);  // a few more looks: said once, and the receiver goes on
    EXPECT_FALSE(receiver->wait(10ms).has_value()) << receiver->errors();

    // The real computer comes back (on another port, maybe under "Real Desk #2" beside the decoy).
    startSender("Real Desk");
    EXPECT_EQ(receiver->wait(kFinish), 0) << receiver->errors();
    const auto& err = receiver->errors();
    EXPECT_EQ(err.find(complaint), err.rfind(complaint)) << err;
    EXPECT_EQ(err.find("several paired computers"), std::string::npos) << err;
    EXPECT_NE(receiver->output().find("format: "), std::string::npos) << receiver->output();
    decoy.reset();
    impostor.stop(5s);
}

}  // namespace
}  // namespace tidewarden::test
