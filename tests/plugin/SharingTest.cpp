// The processor shares for real: a server it owns, a receiver that is not the server's own code
// (the `tidewarden listen` program, as a child process) pairing by the QR link, and the host's
// audio arriving at 48 kHz exactly as the resampler makes it.

#include "tests/plugin/ProcessorTestAccess.h"

#include "audio/MultichannelResampler.h"
#include "audio/WavFile.h"
#include "net/server/StreamServer.h"
#include "security/PairingStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/plugin/JuceTestEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ThreadNames.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

using namespace tidewarden::plugin;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tidewarden::test::ChildProcess;

const std::string kProgram = TIDEWARDEN_PROGRAM;

// The host's signal: frame n of a track at `rate`, a slowly gliding tone on the left and another on
// the right, so every stretch of it is unlike every other.
float signalAt(double n, double rate, int channel) {
    const double t = n / rate;
    const double hz = channel == 0 ? 233.0 : 377.0;
    return static_cast<float>(
        0.4 * std::sin(2.0 * std::numbers::pi * hz * t + 3.0 * std::sin(2.0 * std::numbers::pi * 0.37 * t)));
}

// The host's audio thread: blocks of `rate / 100` frames every 10 ms through processBlock.
// A host's audio thread: plays blocks of `block` frames (10 ms unless given) through every
// instance in turn, at the real pace, as a session plays its tracks.
class HostAudioThread {
public:
    HostAudioThread(TidewardenProcessor& p, double sampleRate) : HostAudioThread({&p}, sampleRate) {}
    HostAudioThread(std::vector<TidewardenProcessor*> instances, double sampleRate, int blockFrames = 0)
        : processors(std::move(instances)),
          rate(sampleRate),
          block(blockFrames > 0 ? blockFrames : static_cast<int>(sampleRate / 100)) {
        thread = std::thread([this] { run(); });
    }
    ~HostAudioThread() { stop(); }
    void stop() {
        running.store(false);
        if (thread.joinable()) thread.join();
    }
    std::int64_t framesPlayed() const { return frames.load(); }

private:
    void run() {
        pthread_setname_np(pthread_self(), "host-audio");
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        const auto begin = std::chrono::steady_clock::now();
        while (running.load()) {
            const auto start = frames.load();
            for (auto* processor : processors) {
                for (int c = 0; c < 2; ++c)
                    for (int j = 0; j < block; ++j)
                        buffer.setSample(c, j, signalAt(static_cast<double>(start + j), rate, c));
                processor->processBlock(buffer, midi);
            }
            frames.store(start + block);
            std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>((start + block) / rate)));
        }
    }

    const std::vector<TidewardenProcessor*> processors;
    const double rate;
    const int block;
    std::atomic<bool> running{true};
    std::atomic<std::int64_t> frames{0};
    std::thread thread;
};

class Sharing : public ::testing::Test {
protected:
    void SetUp() override { env = {tidewarden::test::configHomeVariable(path("receiver-config"))}; }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    // A plug-in processor on a stereo track at `rate`, named uniquely so parallel tests never
    // derive the same port.
    std::unique_ptr<TidewardenProcessor> makeProcessor(double rate) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
        auto p = std::make_unique<TidewardenProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        p->session().setCustomName("Sharing Test " + juce::String(::getpid()) + " " +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        p->prepareToPlay(rate, static_cast<int>(rate / 100));
        timerProcessor = p.get();
        return p;
    }

    // Waits until `done` or the time is up. This thread is the message thread, and the plug-in's
    // message loop is the host's: the processor's 200 ms timer is run here on its schedule.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > end) return false;
            if (timerProcessor != nullptr && now >= nextTimer) {
                timerProcessor->timerCallback();
                nextTimer = now + 200ms;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Opens pairing on the processor's server and waits for the link.
    std::string pairingLink(TidewardenProcessor& p) {
        if (!p.session().isSharing()) return {};
        p.session().openPairing();
        std::string link;
        pumpUntil(
            [&] {
                const auto s = p.session().snapshot().stats;
                if (s.invite.open && s.port != 0) link = s.invite.uri;
                return !link.empty();
            },
            20s);
        return link;
    }

    // Starts sharing and a receiver that records for a minute; null (the failure reported) unless
    // its stream began.
    std::unique_ptr<ChildProcess> shareToAReceiver(TidewardenProcessor& p) {
        EXPECT_TRUE(p.session().start());
        const auto link = pairingLink(p);
        EXPECT_FALSE(link.empty());
        if (link.empty()) return nullptr;
        auto receiver = listen(link, {"--out", path("heard.wav"), "--seconds", "60"});
        const bool began = pumpUntil([&] { return receiver->waitForLine("format: ", 5ms).has_value(); }, 20s);
        EXPECT_TRUE(began) << receiver->errors();
        return began ? std::move(receiver) : nullptr;
    }
    std::unique_ptr<ChildProcess> listen(const std::string& link, std::vector<std::string> more) {
        std::vector<std::string> args{"listen", "--store",       path("receiver-store"),
                                      "--name", "Test Receiver", "--link",
                                      link,     "--host",        "127.0.0.1"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<ChildProcess>(kProgram, args, env);
    }

    // Waits for the child's end while the message loop runs.
    std::optional<int> finish(ChildProcess& child, std::chrono::milliseconds limit) {
        std::optional<int> status;
        pumpUntil([&] { return (status = child.wait(10ms)).has_value(); }, limit);
        return status;
    }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    // The processor's pairing store lives in the user's config folder: a private one per test.
    tidewarden::test::ConfigHome configHome{path("config")};
    std::vector<std::string> env;
    TidewardenProcessor* timerProcessor = nullptr;
    std::chrono::steady_clock::time_point nextTimer;
};

tidewarden::audio::WavData readWav(const std::string& file) {
    std::string error;
    auto wav = tidewarden::audio::readWavFile(file, &error);
    EXPECT_TRUE(wav.has_value()) << error;
    return wav ? *wav : tidewarden::audio::WavData{};
}

// The resampler run offline on the host's signal from frame `start`, `outFrames` frames out.
std::vector<float> offlineResampled(std::int64_t start, double rate, std::size_t outFrames) {
    tidewarden::audio::MultichannelResampler resampler(rate, 48000.0, 2);
    std::vector<float> out, in;
    for (std::int64_t n = start; out.size() < outFrames * 2; n += 1024) {
        in.clear();
        for (std::int64_t j = 0; j < 1024; ++j)
            for (int c = 0; c < 2; ++c) in.push_back(signalAt(static_cast<double>(n + j), rate, c));
        resampler.process(in.data(), 1024, out);
    }
    out.resize(outFrames * 2);
    return out;
}

// Where in the host's signal the recording starts: a coarse search against the signal itself (the
// recording at output frame k is close to the signal at start + k * ratio - lead), then the exact
// frame by running the resampler from each candidate. -1 when nothing matches.
std::int64_t findStart(const std::vector<float>& recording, double rate, std::int64_t from, std::int64_t to) {
    const double ratio = rate / 48000.0;
    double bestError = 1e30;
    std::int64_t coarse = -1;
    for (std::int64_t u = from; u <= to; ++u) {
        double error = 0;
        for (std::size_t k = 1000; k < 3000; k += 50)
            error += std::pow(
                recording[2 * k] - signalAt(static_cast<double>(u) + static_cast<double>(k) * ratio, rate, 0), 2);
        if (error < bestError) bestError = error, coarse = u;
    }
    for (std::int64_t s = coarse - 8; s <= coarse + 64; ++s) {
        if (s < 0) continue;
        const auto expected = offlineResampled(s, rate, 600);
        bool same = true;
        for (std::size_t i = 0; i < expected.size() && same; ++i) same = std::fabs(expected[i] - recording[i]) <= 1e-6f;
        if (same) return s;
    }
    return -1;
}

}  // namespace

TEST_F(Sharing, IdleStatsBeforeAndAfterAndOneServerForTwoStarts) {
    auto p = makeProcessor(48000.0);
    auto idle = p->session().snapshot().stats;
    EXPECT_EQ(idle.state, tidewarden::server::ServerState::idle);
    EXPECT_EQ(idle.port, 0);
    EXPECT_TRUE(idle.advertised);
    EXPECT_EQ(idle.rttMs, -1.0);
    EXPECT_EQ(idle.layoutName, "Stereo");
    EXPECT_EQ(idle.channels, 2u);

    ASSERT_TRUE(p->session().start());
    auto* first = ProcessorTestAccess::server(*p);
    ASSERT_TRUE(p->session().start());
    EXPECT_EQ(ProcessorTestAccess::server(*p), first) << "sharing twice gives one server";
    EXPECT_TRUE(p->session().isSharing());
    const juce::String name = p->session().customName();
    const auto expectedPort = tidewarden::server::stablePortForName(name.toStdString());
    ASSERT_TRUE(pumpUntil([&] { return p->session().snapshot().stats.port != 0; }, 20s));
    EXPECT_EQ(p->session().snapshot().stats.port, expectedPort);

    p->session().stop();
    EXPECT_FALSE(p->session().isSharing());
    EXPECT_EQ(ProcessorTestAccess::server(*p), nullptr);
    EXPECT_EQ(p->session().snapshot().stats.state, tidewarden::server::ServerState::idle)
        << "idle at once after stopping";
    EXPECT_EQ(p->session().snapshot().stats.port, 0);

    ASSERT_TRUE(p->session().start());
    ASSERT_TRUE(pumpUntil([&] { return p->session().snapshot().stats.port != 0; }, 20s));
    EXPECT_EQ(p->session().snapshot().stats.port, expectedPort) << "a new server on the same derived port";
    p->session().stop();
}

TEST_F(Sharing, PairedPhonesComeFromTheStoreThroughTheServer) {
    tidewarden::security::PairingStore store(tidewarden::security::PairingStore::defaultPath());
    ASSERT_TRUE(store.loadOrCreate());
    tidewarden::security::PairedDevice phone;
    phone.id.fill(7);
    phone.name = "Test Phone";
    phone.key.fill(9);
    phone.pairedAt = 1700000000;
    ASSERT_TRUE(store.add(phone));

    auto p = makeProcessor(48000.0);
    EXPECT_TRUE(p->session().snapshot().stats.pairedPhones.empty()) << "the window reads no file while not sharing";
    ASSERT_TRUE(p->session().start());
    const auto devices = p->session().snapshot().stats.pairedPhones;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Test Phone");
    EXPECT_EQ(devices[0].id, phone.id);
    EXPECT_EQ(devices[0].pairedAt, 1700000000);

    // Forget: gone from the store, and from the list the window shows.
    p->session().forget(phone.id);
    EXPECT_TRUE(pumpUntil([&] { return p->session().snapshot().stats.pairedPhones.empty(); }, 10s));
    EXPECT_FALSE(store.find(phone.id).has_value());
    p->session().stop();
}

TEST_F(Sharing, AStoreThatCannotBeCreatedMeansNoSharing) {
    std::ofstream(path("not-a-folder")) << "x";
    const tidewarden::test::ScopedEnv config("XDG_CONFIG_HOME", path("not-a-folder").c_str());
    auto p = makeProcessor(48000.0);
    EXPECT_FALSE(p->session().start());
    EXPECT_FALSE(p->session().isSharing());
    EXPECT_EQ(ProcessorTestAccess::server(*p), nullptr);
    EXPECT_EQ(p->session().snapshot().stats.state, tidewarden::server::ServerState::idle);
}

TEST_F(Sharing, BadHostRatesKeepTheLastGoodRate) {
    auto p = makeProcessor(44100.0);
    for (const double bad : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
        p->prepareToPlay(bad, 512);
        EXPECT_EQ(ringOf(*p).sampleRate.load(), 44100.0) << bad;
    }
    p->prepareToPlay(96000.0, 512);
    EXPECT_EQ(ringOf(*p).sampleRate.load(), 96000.0);
}

TEST_F(Sharing, A44100HzTrackReachesAReceiverAsTheResamplerMakesIt) {
    auto p = makeProcessor(44100.0);
    HostAudioThread audio(*p, 44100.0);
    ASSERT_TRUE(p->session().start());
    const auto link = pairingLink(*p);
    ASSERT_FALSE(link.empty());

    const auto before = audio.framesPlayed();
    auto receiver = listen(link, {"--out", path("heard.wav"), "--seconds", "2"});
    ASSERT_TRUE(receiver->started());
    const auto status = finish(*receiver, 30s);
    const auto after = audio.framesPlayed();
    ASSERT_EQ(status, 0) << receiver->errors();
    EXPECT_NE(receiver->output().find("paired: "), std::string::npos) << receiver->output();
    EXPECT_NE(receiver->output().find("format: epoch "), std::string::npos);
    EXPECT_NE(receiver->output().find(", 48000 Hz, 2 ch, float32, Stereo"), std::string::npos) << receiver->output();
    EXPECT_NE(receiver->output().find("received: 200 packets, 96000 frames, 0 gaps"), std::string::npos)
        << receiver->output();

    const auto heard = readWav(path("heard.wav"));
    ASSERT_EQ(heard.sampleRate, 48000u);
    ASSERT_EQ(heard.channels, 2u);
    ASSERT_EQ(heard.frames(), 96000u);
    const auto start = findStart(heard.samples, 44100.0, before, after);
    ASSERT_GE(start, 0) << "no start in the host's signal gives what the receiver heard";
    const auto expected = offlineResampled(start, 44100.0, heard.frames());
    float worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::fabs(expected[i] - heard.samples[i]));
    EXPECT_LE(worst, 1e-6f) << "the received audio differs from the offline resampler's";
    p->session().stop();
}

TEST_F(Sharing, StopOfflineAndRateChangesReachTheListeningReceiver) {
    auto p = makeProcessor(48000.0);
    auto audio = std::make_unique<HostAudioThread>(*p, 48000.0);
    auto receiver = shareToAReceiver(*p);
    ASSERT_NE(receiver, nullptr);

    // An offline render: the audio thread sees it at once, the server within the timer's 200 ms.
    EXPECT_TRUE(p->isTimerRunning());
    EXPECT_EQ(p->getTimerInterval(), 200);
    p->setNonRealtime(true);
    ASSERT_TRUE(pumpUntil([&] { return receiver->waitForLine("status: ", 5ms).has_value(); }, 10s));
    EXPECT_NE(receiver->output().find("status: hostOffline"), std::string::npos) << receiver->output();
    p->setNonRealtime(false);

    // The host switches to 96 kHz: a new epoch, announced to the receiver.
    const auto epoch = p->session().snapshot().stats.epoch;
    audio->stop();
    p->prepareToPlay(96000.0, 960);
    audio = std::make_unique<HostAudioThread>(*p, 96000.0);
    ASSERT_TRUE(pumpUntil([&] { return p->session().snapshot().stats.epoch > epoch; }, 10s))
        << "no new epoch after the rate change";
    ASSERT_TRUE(pumpUntil([&] { return receiver->waitForLine("format: epoch ", 5ms).has_value(); }, 10s))
        << receiver->output();

    // Stopping sharing sends Stop: the receiver hears it at once (not after its silence limit) and
    // waits for the computer to come back; asked to end, it ends with status 0 and its summary.
    p->session().stop();
    EXPECT_TRUE(receiver->waitForError("the computer stopped sharing; reconnecting", 10s)) << receiver->errors();
    EXPECT_EQ(receiver->stop(10s), 0) << receiver->errors();
    EXPECT_NE(receiver->output().find("received: "), std::string::npos);
}

// Stop Sharing hands the server to a thread of its own (its connections may take up to a second
// to close), so the window never waits for a phone. Until that server is gone the processor says
// it is stopping; a start meanwhile waits only until it has let go of the ring, so two servers
// never read it, and the processor may go at any moment.
TEST_F(Sharing, StopSharingReturnsAtOnceAndANewStartWaitsForTheOldServer) {
    auto p = makeProcessor(48000.0);
    HostAudioThread audio(*p, 48000.0);
    auto receiver = shareToAReceiver(*p);
    ASSERT_NE(receiver, nullptr);

    p->session().stop();
    EXPECT_FALSE(p->session().isSharing());
    EXPECT_EQ(p->session().snapshot().stats.port, 0) << "the stopped server still answers for the processor";
    EXPECT_TRUE(receiver->waitForError("the computer stopped sharing; reconnecting", 10s)) << receiver->errors();
    ASSERT_TRUE(pumpUntil([&] { return !p->session().snapshot().stopping; }, 10s));

    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(p->session().start()) << round;  // the previous round's server is gone first
        EXPECT_TRUE(p->session().isSharing());
        p->session().stop();
    }
    EXPECT_EQ(receiver->stop(10s), 0) << receiver->errors();
    audio.stop();
    p.reset();  // while the last stop may still be under way
}

// A phone that stopped reading keeps a stopped server's connection open for its grace second; a
// start right after the stop (Stop Sharing, then Pair phone…) does not wait for it. The goal is
// under 50 ms; the bound here is generous for a busy machine, yet far below the second of grace.
TEST_F(Sharing, StartRightAfterStopDoesNotWaitForAPhoneThatStoppedReading) {
    auto p = makeProcessor(48000.0);
    HostAudioThread audio(*p, 48000.0);
    auto receiver = shareToAReceiver(*p);
    ASSERT_NE(receiver, nullptr);
    receiver->signal(SIGSTOP);
    // Long enough for the socket buffers to fill: the server then holds packets the phone never takes.
    std::this_thread::sleep_for(1500ms);

    double longest = 0;
    for (int round = 0; round < 3; ++round) {
        p->session().stop();
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(p->session().start()) << round;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        longest = std::max(longest, ms);
        EXPECT_LT(ms, 500.0) << "start waited for the stopped server's connections (round " << round << ")";
        EXPECT_TRUE(p->session().isSharing());
    }
    std::cout << "[ restart  ] longest start after a stop: " << longest << " ms\n";
    receiver->signal(SIGCONT);
    p->session().stop();
    receiver->stop(10s);
    audio.stop();
    p.reset();
}

namespace {

int entriesIn(const char* folder) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

}  // namespace

// The editor comes and goes while a phone listens: no thread or file of it stays behind, and the
// stream goes on without a gap.
TEST_F(Sharing, TwoHundredEditorsOpenedAndClosedWhileAPhoneListens) {
    const tidewarden::test::ScopedEnv noUpdates("TIDEWARDEN_UPDATE_URL", "off");
    auto p = makeProcessor(48000.0);
    HostAudioThread audio(*p, 48000.0);
    ASSERT_TRUE(p->session().start());
    const auto link = pairingLink(*p);
    ASSERT_FALSE(link.empty());
    auto receiver = listen(link, {"--out", path("heard.wav"), "--seconds", "4"});
    ASSERT_TRUE(pumpUntil([&] { return receiver->waitForLine("format: ", 5ms).has_value(); }, 20s))
        << receiver->errors();

    { std::unique_ptr<juce::AudioProcessorEditor> warmUp(p->createEditor()); }
    const int threads = entriesIn("/proc/self/task");
    const int files = entriesIn("/proc/self/fd");
    auto* server = ProcessorTestAccess::server(*p);
    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<juce::AudioProcessorEditor> editor(p->createEditor());
        ASSERT_NE(editor, nullptr);
    }
    EXPECT_EQ(entriesIn("/proc/self/task"), threads) << "threads left behind by the editor";
    EXPECT_EQ(entriesIn("/proc/self/fd"), files) << "files left open by the editor";
    EXPECT_EQ(ProcessorTestAccess::server(*p), server);

    const auto status = finish(*receiver, 30s);
    ASSERT_EQ(status, 0) << receiver->errors();
    EXPECT_NE(receiver->output().find("received: 400 packets, 192000 frames, 0 gaps"), std::string::npos)
        << receiver->output();
    p->session().stop();
}

// Eight instances in one host, as on eight buses of a session, each shared to a receiver of its
// own: one engine thread serves them all, with one mDNS thread, whatever the count.
TEST_F(Sharing, EightInstancesInOneHostRunOnOneEngine) {
    constexpr int kInstances = 8;
    std::vector<std::unique_ptr<TidewardenProcessor>> instances;
    for (int i = 0; i < kInstances; ++i) {
        instances.push_back(makeProcessor(48000.0));
        instances.back()->session().setCustomName("Bus " + juce::String(i + 1) + " " + juce::String(::getpid()));
        ASSERT_TRUE(instances.back()->session().start());
        instances.back()->session().openPairing();
    }
    // One audio thread for all of them, in blocks of 256 frames, as a host plays a session.
    std::vector<TidewardenProcessor*> playing;
    for (auto& p : instances) playing.push_back(p.get());
    auto audio = std::make_unique<HostAudioThread>(playing, 48000.0, 256);
    std::vector<std::string> links(kInstances);
    pumpUntil(
        [&] {
            bool all = true;
            for (int i = 0; i < kInstances; ++i) {
                instances[i]->timerCallback();
                const auto s = instances[i]->session().snapshot().stats;
                if (s.invite.open && s.port != 0) links[i] = s.invite.uri;
                all = all && !links[i].empty();
            }
            return all;
        },
        20s);
    std::vector<std::unique_ptr<ChildProcess>> receivers;
    for (int i = 0; i < kInstances; ++i) {
        ASSERT_FALSE(links[i].empty()) << "instance " << i;
        receivers.push_back(std::make_unique<ChildProcess>(
            kProgram,
            std::vector<std::string>{"listen", "--store", path("receiver-store-" + std::to_string(i)), "--name",
                                     "Receiver " + std::to_string(i), "--link", links[i], "--host", "127.0.0.1",
                                     "--seconds", "3"},
            env));
    }
    for (auto& r : receivers)
        ASSERT_TRUE(pumpUntil([&] { return r->waitForLine("format: ", 5ms).has_value(); }, 20s)) << r->errors();

    std::multiset<std::string> ours;
    for (const auto& name : tidewarden::test::threadNames())
        if (name.rfind("tw-", 0) == 0) ours.insert(name);
    std::string list;
    for (const auto& name : ours) list += name + " ";
    std::cout << "threads of ours with " << kInstances << " instances sharing: " << list << "\n";
    EXPECT_EQ(ours.count("tw-server"), 1u) << list;
    EXPECT_LE(ours.size(), 3u) << list;

    // What each thread of the process costs while all eight stream, as /proc counts it.
    const auto before = tidewarden::test::threadCpuTimes();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const auto after = tidewarden::test::threadCpuTimes();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    std::cout << "CPU per thread over " << seconds << " s, " << kInstances << " instances sharing:\n";
    for (const auto& [tid, thread] : after) {
        const auto earlier = before.find(tid);
        const double used = thread.cpuSeconds - (earlier != before.end() ? earlier->second.cpuSeconds : 0.0);
        if (used > 0.0) std::cout << "  " << thread.name << " (" << tid << "): " << 100.0 * used / seconds << " %\n";
    }

    for (auto& r : receivers) {
        const auto status = finish(*r, 30s);
        EXPECT_EQ(status, 0) << r->errors();
        EXPECT_NE(r->output().find("received: 300 packets"), std::string::npos) << r->output();
    }
    audio.reset();
    instances.clear();
}
