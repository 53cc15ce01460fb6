// Several processes and threads on one pairing store file at once, and writers killed in the
// middle of a save: nothing a store acknowledged is lost, and the file on disk is always a whole
// version that parses.
#include "security/PairingFile.h"
#include "security/PairingStore.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace tidewarden::security;
using tidewarden::test::TempDir;

namespace {

DeviceId idFor(int writer, int n) {
    DeviceId id{};
    id.fill(0x5a);
    id[0] = static_cast<std::uint8_t>(writer);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = static_cast<std::uint8_t>(n);
    return id;
}

PairedDevice deviceFor(int writer, int n) {
    PairedDevice d;
    d.id = idFor(writer, n);
    d.name = "writer " + std::to_string(writer) + " phone " + std::to_string(n);
    d.key.fill(static_cast<std::uint8_t>(n));
    d.pairedAt = n;
    return d;
}

std::string readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs `body` in a child process and returns its pid; the child's exit code is body's result.
template <typename Body>
pid_t spawn(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// A writer's own phones: adds 0..count-1; after every third add removes the one before it.
// Exit codes name the first broken promise.
int writerProcess(const std::string& path, int writer, int count) {
    PairingStore store(path);
    for (int n = 0; n < count; ++n) {
        if (!store.add(deviceFor(writer, n))) return 2;
        if (!store.find(idFor(writer, n))) return 3;
        if (n % 3 == 2) {
            if (!store.remove(idFor(writer, n - 1))) return 4;
            if (store.find(idFor(writer, n - 1))) return 5;
        }
    }
    return 0;
}

bool removedByWriter(int n, int count) { return n % 3 == 1 && n + 1 < count; }

// A store file with an identity, owned by the test process.
class PairingStoreStress : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(owner.loadOrCreate());
        sender = owner.identity().senderId;
    }
    TempDir dir;
    const std::string path = dir / "pairing";
    PairingStore owner{path};
    SenderId sender{};
};

}  // namespace

TEST_F(PairingStoreStress, ProcessesAddAndRemoveAtOnce) {
    constexpr int kWriters = 4;
    constexpr int kCount = 40;
    const std::string stopFile = dir / "stop";

    // A reader that never takes the lock: every version it sees must be whole.
    const pid_t reader = spawn([&] {
        int reads = 0;
        while (::access(stopFile.c_str(), F_OK) != 0 || reads < 10) {
            const auto content = parsePairingFile(readRaw(path));
            if (!content || content->identity.senderId != sender) return 6;
            PairingStore store(path);
            for (const PairedDevice& d : store.devices())
                if (d.name.rfind("writer ", 0) != 0) return 7;
            ++reads;
        }
        return 0;
    });
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(spawn([&, w] { return writerProcess(path, w + 1, kCount); }));
    for (std::size_t w = 0; w < writers.size(); ++w) EXPECT_EQ(waitExit(writers[w]), 0) << "writer " << w + 1;
    std::ofstream(stopFile) << "stop";
    EXPECT_EQ(waitExit(reader), 0) << "the lock-free reader saw a broken file";

    std::set<DeviceId> expected;
    for (int w = 1; w <= kWriters; ++w)
        for (int n = 0; n < kCount; ++n)
            if (!removedByWriter(n, kCount)) expected.insert(idFor(w, n));
    const auto list = owner.devices();
    std::set<DeviceId> seen;
    for (const PairedDevice& d : list) {
        EXPECT_TRUE(seen.insert(d.id).second) << "duplicate record";
        const int w = d.id[0], n = (d.id[1] << 8) | d.id[2];
        EXPECT_EQ(d.name, deviceFor(w, n).name);
        EXPECT_EQ(d.key, deviceFor(w, n).key);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(owner.identity().senderId, sender);
}

TEST_F(PairingStoreStress, ThreadsOnSharedAndOwnStoreObjects) {
    constexpr int kCount = 16;
    PairingStore& shared = owner;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 1; t <= 4; ++t)
        threads.emplace_back([&, t] {
            PairingStore own(path);
            PairingStore& store = t % 2 ? shared : own;
            for (int n = 0; n < kCount; ++n) {
                if (!store.add(deviceFor(t, n)) || !store.find(idFor(t, n))) ++failures;
                if (n % 3 == 2 && !store.remove(idFor(t, n - 1))) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::size_t expected = 0;
    for (int n = 0; n < kCount; ++n) expected += removedByWriter(n, kCount) ? 0 : 1;
    EXPECT_EQ(shared.devices().size(), 4 * expected);
}

TEST_F(PairingStoreStress, WriterKilledMidSaveLeavesOldOrNewFile) {
    constexpr int kRounds = 30;
    std::mt19937 random(20250101);
    int lastAcknowledged = -1;  // highest phone number known to be saved
    int cleanSaves = 0;
    int killedMidSave = 0;
    for (int round = 0; round < kRounds; ++round) {
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        const pid_t child = spawn([&] {
            ::close(acks[0]);
            PairingStore store(path);
            for (int n = static_cast<int>(store.devices().size());; ++n) {
                if (!store.add(deviceFor(1, n))) return 2;
                if (::write(acks[1], &n, sizeof n) != sizeof n) return 3;
            }
        });
        ::close(acks[1]);
        ::usleep(std::uniform_int_distribution<unsigned>(2000, 40000)(random));
        ::kill(child, SIGKILL);
        const int status = waitExit(child);
        EXPECT_EQ(status, 100 + SIGKILL);
        int n = 0;
        while (::read(acks[0], &n, sizeof n) == sizeof n) lastAcknowledged = std::max(lastAcknowledged, n);
        ::close(acks[0]);

        // The file is whole: same identity, phones 0..m-1 in order, and m is the acknowledged count
        // or one more (killed after the rename, before the acknowledgement).
        const auto content = parsePairingFile(readRaw(path));
        ASSERT_TRUE(content.has_value()) << "round " << round;
        EXPECT_EQ(content->identity.senderId, sender);
        const int m = static_cast<int>(content->devices.size());
        EXPECT_TRUE(m == lastAcknowledged + 1 || m == lastAcknowledged + 2)
            << "round " << round << ": " << m << " phones, last acknowledged " << lastAcknowledged;
        for (int i = 0; i < m; ++i) {
            EXPECT_EQ(content->devices[i].id, idFor(1, i));
            EXPECT_EQ(content->devices[i].name, deviceFor(1, i).name);
        }
        cleanSaves = m;
        // The next writer starts from the phones in the file, saved and acknowledged or not.
        lastAcknowledged = m - 1;
        // A temporary file is only left when the writer died between creating it and the rename.
        if (::access((path + ".tmp").c_str(), F_OK) == 0) {
            ++killedMidSave;
            ::unlink((path + ".tmp").c_str());
        }
    }
    EXPECT_GT(cleanSaves, 0);
    std::printf("%d of %d writers were killed in the middle of a save\n", killedMidSave, kRounds);
    // The lock a killed writer held is gone with it, and the store still works.
    EXPECT_TRUE(owner.add(deviceFor(2, 0)));
    EXPECT_TRUE(owner.find(idFor(2, 0)).has_value());
}
