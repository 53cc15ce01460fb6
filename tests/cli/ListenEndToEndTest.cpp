// `tidewarden share` against `tidewarden listen` on 127.0.0.1, both as child processes of the
// built program with stores in a temporary folder.

#include "audio/WavFile.h"
#include "net/protocol/FoldDown.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = TIDEWARDEN_PROGRAM;
constexpr auto kStartup = 20s;  // generous: sanitizer builds are slow to make an identity
constexpr auto kFinish = 30s;

// Holds one sender process and the values it printed, and runs receivers against it. startSender
// comes first, since listenByLink uses the link it reads and the tests pass on its port and code.
// Receivers started through listen share one store, so a later run finds the computer that an
// earlier run paired with.
class ListenEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { env = {tidewarden::test::configHomeVariable(path("config"))}; }
    // The sender is null in a test that never starts one, such as BadInputGetsOneSentence.
    // Stopping it here ends it while the temporary folder still exists.
    void TearDown() override {
        if (sender) sender->stop(5s);
    }

    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Starts a sender with pairing open; returns its port, link and code.
    void startSender(const std::vector<std::string>& sourceArgs, const std::string& name = "Test Desk") {
        // Port 0 lets the system choose a free port, which is read back from the "port: " line
        // below. The source arguments go last.
        std::vector<std::string> args{"share",   "--no-advertise",    "--port", "0", "--pair", "--name", name,
                                      "--store", path("sender-store")};
        args.insert(args.end(), sourceArgs.begin(), sourceArgs.end());
        sender = std::make_unique<ChildProcess>(kProgram, args, env);
        // A failed ASSERT leaves this helper but not the test that called it, which is why callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE. Without that, a test would go on with an empty
        // port or link.
        ASSERT_TRUE(sender->started());
        const auto p = sender->waitForLine("port: ", kStartup);
        ASSERT_TRUE(p) << sender->errors();
        port = *p;
        const auto l = sender->waitForLine("pairing link: ", kStartup);
        ASSERT_TRUE(l) << sender->errors();
        link = *l;
        const auto c = sender->waitForLine("pairing code: ", kStartup);
        ASSERT_TRUE(c);
        code = *c;
        const auto s = sender->waitForLine("verification code: ", kStartup);
        ASSERT_TRUE(s);
        sas = *s;
    }

    RunResult listen(std::vector<std::string> args) {
        // The subcommand has to stand first on the command line, so the common arguments go in
        // front of the test's own.
        args.insert(args.begin(), {"listen", "--store", path("receiver-store"), "--name", "Test Receiver"});
        return runToEnd(kProgram, args, kFinish, env);
    }
    RunResult listenByLink(std::vector<std::string> more) {
        std::vector<std::string> args{"--link", link, "--host", "127.0.0.1"};
        args.insert(args.end(), more.begin(), more.end());
        return listen(args);
    }

    // The order of these members matters: folder is initialised from temp, and sender, declared
    // after both, is destroyed before them.
    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> sender;
    std::string port, link, code, sas;
};

// Interleaved noise that no fold-down or rounding makes ambiguous.
audio::WavData noise(std::uint32_t rate, std::uint16_t channels, std::size_t frames, unsigned seed) {
    audio::WavData w;
    w.sampleRate = rate;
    w.channels = channels;
    w.bitsPerSample = 32;
    w.isFloat = true;
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 generator(seed);
    // Staying within 0.7 of zero keeps clear of full scale: 0.7 * 2^23 is about 5872026, below the
    // largest 24-bit value of 8388607, so the 24-bit test meets no clipping.
    std::uniform_real_distribution<float> dist(-0.7f, 0.7f);
    w.samples.resize(frames * channels);
    for (auto& s : w.samples) s = dist(generator);
    return w;
}

void writeWav(const std::string& file, const audio::WavData& w) {
    audio::WavWriter writer;
    std::string error;
    // Float32 stores the samples unrounded, which the bit-exact comparisons rely on.
    ASSERT_TRUE(writer.open(file, w.sampleRate, w.channels, audio::WavWriter::Format::Float32, &error)) << error;
    ASSERT_TRUE(writer.writeFloat(w.samples.data(), w.frames()));
    ASSERT_TRUE(writer.finish(&error)) << error;
}

audio::WavData readWav(const std::string& file) {
    std::string error;
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded with
    // EXPECT and the caller goes on with an empty WavData.
    auto w = audio::readWavFile(file, &error);
    EXPECT_TRUE(w) << error;
    return w ? *w : audio::WavData{};
}

// The recording must be a contiguous stretch of the looped source (`channels` wide).
void expectLoopedStretch(const std::vector<float>& source, const audio::WavData& recording, std::size_t channels) {
    // Both checks guard what follows: the index arithmetic assumes this channel count, and the
    // search reads one whole frame from the start of the recording.
    ASSERT_EQ(recording.channels, channels);
    ASSERT_GT(recording.frames(), 0u);
    const std::size_t sourceFrames = source.size() / channels;
    std::optional<std::size_t> offset;
    // The receiver joins the loop at an unknown point, so the first recorded frame is looked up in
    // the source. With noise, one matching frame is enough to fix the position.
    for (std::size_t f = 0; f < sourceFrames && !offset; ++f)
        if (std::equal(source.begin() + static_cast<long>(f * channels),
                       source.begin() + static_cast<long>((f + 1) * channels), recording.samples.begin()))
            offset = f;
    ASSERT_TRUE(offset) << "the first recorded frame is not in the source";
    for (std::size_t i = 0; i < recording.samples.size(); ++i) {
        // The modulo carries the comparison over the end of the loop. With 4800 stereo frames and
        // an offset of 4799, sample 2 is frame (4799 + 1) % 4800 = 0, channel 0. A dropped or
        // repeated frame shifts what follows and fails at the next sample.
        const std::size_t frame = (*offset + i / channels) % sourceFrames;
        ASSERT_EQ(recording.samples[i], source[frame * channels + i % channels]) << "sample " << i;
    }
}

// The last stdout line, which must be the summary.
std::string receivedLine(const RunResult& r) {
    // Searches from the end and returns the line without its newline, or an empty string when
    // there is no summary.
    const auto start = r.out.rfind("received: ");
    return start == std::string::npos ? std::string() : r.out.substr(start, r.out.find('\n', start) - start);
}

TEST_F(ListenEndToEnd, PairsByLinkRecordsBitExactAndLaterAuthenticatesWithTheStoredKey) {
    // 4800 frames are 0.1 s at 48000 Hz, so the half second recorded below is five times the
    // loop's length and has to cross its end.
    const auto source = noise(48000, 2, 4800, 1);
    writeWav(path("source.wav"), source);
    ASSERT_NO_FATAL_FAILURE(startSender({"--wav", path("source.wav")}));

    const auto first = listenByLink({"--out", path("first.wav"), "--seconds", "0.5"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("paired: \"Test Desk\"\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(", 48000 Hz, 2 ch, float32, Stereo\n"), std::string::npos) << first.out;
    // 0.5 s at 48000 Hz is 24000 frames; in 50 packets that makes 480 frames each.
    EXPECT_EQ(receivedLine(first), "received: 50 packets, 24000 frames, 0 gaps, 1 epochs") << first.out;
    const auto recording = readWav(path("first.wav"));
    EXPECT_EQ(recording.sampleRate, 48000u);
    EXPECT_EQ(recording.frames(), 24000u);
    expectLoopedStretch(source.samples, recording, 2);

    // The store file is private and pins the computer.
    const auto mode = fs::status(path("receiver-store")).permissions();
    // No permission bit for group or others may be set: 0600 passes, 0640 does not.
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    // No link or code is given, so this run depends on the key stored by the first. The missing
    // "paired:" line shows that it did not pair a second time.
    const auto again = listen({"--host", "127.0.0.1", "--port", port, "--seconds", "0.2"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("paired:"), std::string::npos);
    EXPECT_FALSE(receivedLine(again).empty()) << again.out;

    // With one computer stored, no address is needed at all.
    const auto remembered = listen({"--seconds", "0.1"});
    EXPECT_EQ(remembered.status, 0) << remembered.err;
}

TEST_F(ListenEndToEnd, PairsByCodeAfterTheComputersUserApproves) {
    ASSERT_NO_FATAL_FAILURE(startSender({"--tone", "440"}));
    // Runs as a ChildProcess because the test has to act while the receiver waits for approval;
    // listen() would block until the receiver had ended.
    ChildProcess receiver(kProgram,
                          {"listen", "--store", path("receiver-store"), "--name", "Code Phone", "--host", "127.0.0.1",
                           "--port", port, "--code", code, "--seconds", "0.2"},
                          env);
    const auto shown = receiver.waitForLine("verification code: ", kStartup);
    ASSERT_TRUE(shown) << receiver.errors();
    // Both ends must show the same verification code, since comparing the two is how the user
    // tells that the request comes from this phone.
    EXPECT_EQ(*shown, sas);
    const auto approval = sender->waitForLine("approval ", kStartup);
    ASSERT_TRUE(approval) << sender->errors();
    EXPECT_NE(approval->find("\"Code Phone\" wants to pair; verification code " + sas), std::string::npos) << *approval;
    ASSERT_TRUE(sender->writeLine("y"));
    // wait() gives an empty optional when the time runs out, and that is not equal to 0 either, so
    // a hanging receiver fails here too.
    ASSERT_EQ(receiver.wait(kFinish), 0) << receiver.errors();
    EXPECT_NE(receiver.output().find("paired: \"Test Desk\"\n"), std::string::npos) << receiver.output();

    // Without the code this time: pairing by code must have left a usable key in the store, as
    // pairing by link does.
    const auto again = listen({"--host", "127.0.0.1", "--port", port, "--seconds", "0.1"});
    EXPECT_EQ(again.status, 0) << again.err;
}

// Both ends choose their names. A phone named like the approval line's own words, and a computer
// whose name closes the quotes around it and turns the line around, are printed as names: their
// quotation marks become U+02BC and direction controls are dropped, on stdout and in the log.
TEST_F(ListenEndToEnd, NamesFromTheOtherSideCannotPassForTheProgramsOwnWords) {
    const std::string apostrophe = "\xca\xbc";
    ASSERT_NO_FATAL_FAILURE(startSender({"--tone", "440"}, "Evil\xe2\x80\x9d Desk\xe2\x80\xae"));
    // The name holds a quotation mark followed by the approval line's own wording and a made-up
    // code, so printed as it is it would read like a complete request.
    const std::string phone = "x\" wants to pair; verification code 0000\xe2\x80\x9d";
    ChildProcess receiver(kProgram,
                          {"listen", "--store", path("receiver-store"), "--name", phone, "--host", "127.0.0.1",
                           "--port", port, "--code", code, "--seconds", "0.2"},
                          env);
    ASSERT_TRUE(receiver.waitForLine("verification code: ", kStartup)) << receiver.errors();
    const auto approval = sender->waitForLine("approval ", kStartup);
    ASSERT_TRUE(approval) << sender->errors();
    // The wording is expected twice: first inside the name, with apostrophes where its quotation
    // marks were, then after the real closing quote with the real code.
    EXPECT_NE(approval->find(": \"x" + apostrophe + " wants to pair; verification code 0000" + apostrophe +
                             "\" wants to pair; verification code " + sas),
              std::string::npos)
        << *approval;
    // The log goes to stderr and is a separate output, so it is checked on its own.
    EXPECT_TRUE(sender->waitForError("pairing request from \"x" + apostrophe +
                                         " wants to pair; verification code 0000" + apostrophe +
                                         "\" waiting for approval",
                                     kStartup))
        << sender->errors();
    ASSERT_TRUE(sender->writeLine("y"));
    ASSERT_EQ(receiver.wait(kFinish), 0) << receiver.errors();
    // The quotation mark after "Evil" has become the apostrophe, and the control character after
    // "Desk" has left nothing behind.
    EXPECT_NE(receiver.output().find("paired: \"Evil" + apostrophe + " Desk\"\n"), std::string::npos)
        << receiver.output();
}

TEST_F(ListenEndToEnd, AComputerThatForgotTheReceiverRejectsItsAuthentication) {
    ASSERT_NO_FATAL_FAILURE(startSender({"--tone", "440"}));
    ASSERT_EQ(listenByLink({"--seconds", "0.1"}).status, 0);
    // The device id is taken from the receiver's store: the first line is a header, and the next
    // begins with the word "device" and then the id. The check on that word stops the test if the
    // layout changes, before a wrong id is sent to "forget".
    std::ifstream store(path("receiver-store"));
    std::string header, word, deviceId;
    std::getline(store, header);
    store >> word >> deviceId;
    ASSERT_EQ(word, "device");
    ASSERT_TRUE(sender->writeLine("forget " + deviceId));
    // Forgetting runs on the server's queue: wait until `devices` lists nothing (`stats` ends each answer).
    bool forgotten = false;
    for (int attempt = 0; attempt < 50 && !forgotten; ++attempt) {
        // Remembers where the output ends before asking, so that device lines from earlier rounds
        // are not taken for the current answer.
        const std::size_t mark = sender->output().size();
        ASSERT_TRUE(sender->writeLine("devices") && sender->writeLine("stats"));
        ASSERT_TRUE(sender->waitForLine("stats: ", 10s));
        forgotten = sender->output().find("device: ", mark) == std::string::npos;
    }
    ASSERT_TRUE(forgotten);
    const auto r = listen({"--seconds", "0.1"});
    // The receiver still has the computer in its store, so it connects and authenticates as
    // before; the refusal comes from the computer. Status 3 stands for a rejection.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("rejected: This phone isn't paired with this computer."), std::string::npos) << r.err;
}

TEST_F(ListenEndToEnd, AnotherCertificateThanThePinnedOneStopsWithStatus4) {
    ASSERT_NO_FATAL_FAILURE(startSender({"--tone", "440"}));
    ASSERT_EQ(listenByLink({"--seconds", "0.1"}).status, 0);
    // Another computer (its own identity) where the paired one was expected.
    ChildProcess other(
        kProgram, {"share", "--no-advertise", "--port", "0", "--store", path("other-store"), "--tone", "220"}, env);
    const auto otherPort = other.waitForLine("port: ", kStartup);
    ASSERT_TRUE(otherPort) << other.errors();
    // The store holds the first computer, but the port leads to the second, whose certificate is
    // not the pinned one.
    const auto r = listen({"--host", "127.0.0.1", "--port", *otherPort, "--seconds", "0.1"});
    // Status 4 is the certificate mismatch found by the receiver, as opposed to status 3, where
    // the computer refuses.
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(other.stop(5s), 0);
}

TEST_F(ListenEndToEnd, EndsCleanlyOnASignalAndWhenTheComputerStops) {
    ASSERT_NO_FATAL_FAILURE(startSender({"--tone", "440"}));
    // Pairs once, so that the runs below get by without a link.
    ASSERT_EQ(listenByLink({"--seconds", "0.1"}).status, 0);
    // There is no --seconds here: these runs last until they are stopped.
    const std::vector<std::string> args{"listen", "--store", path("receiver-store"), "--host", "127.0.0.1",
                                        "--port", port};

    ChildProcess signalled(kProgram, args, env);
    // The format line shows that the stream is set up. A signal sent earlier would test an
    // interrupted connection attempt instead.
    ASSERT_TRUE(signalled.waitForLine("format: ", kStartup)) << signalled.errors();
    EXPECT_EQ(signalled.stop(kFinish), 0) << signalled.errors();
    // The newline in front makes sure that the summary starts a line of its own.
    EXPECT_NE(signalled.output().find("\nreceived: "), std::string::npos) << signalled.output();

    // A computer that stops sharing may come back: the receiver waits for it until it is stopped.
    ChildProcess abandoned(kProgram, args, env);
    ASSERT_TRUE(abandoned.waitForLine("format: ", kStartup)) << abandoned.errors();
    ASSERT_TRUE(sender->writeLine("quit"));
    // Losing the computer must not end the run, so the receiver is stopped by the test afterwards
    // and still has to print its summary and return 0.
    EXPECT_TRUE(abandoned.waitForLine("status: reconnecting", kFinish)) << abandoned.errors();
    EXPECT_EQ(abandoned.stop(kFinish), 0) << abandoned.errors();
    EXPECT_NE(abandoned.output().find("\nreceived: "), std::string::npos) << abandoned.output();
}

TEST_F(ListenEndToEnd, AWrongCodeIsRejected) {
    ASSERT_NO_FATAL_FAILURE(startSender({"--tone", "440"}));
    std::string wrong = code;
    // Changes the first digit and keeps it a digit: 4 becomes 5, and 9 wraps to 0. The code stays
    // well formed, so it is the computer that turns it down and not the check on the command line
    // that refuses "12ab56".
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    const auto r = listen({"--host", "127.0.0.1", "--port", port, "--code", wrong});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("rejected: Wrong code."), std::string::npos) << r.err;
}

TEST_F(ListenEndToEnd, ALinkWithAnotherFingerprintStopsBeforePairing) {
    ASSERT_NO_FATAL_FAILURE(startSender({"--tone", "440"}));
    // Skips the four characters of "&fp=" to reach the value, which runs up to the next "&".
    // Unpadded base64 takes 43 characters for 32 bytes (256 bits, 6 per character), so the link
    // still parses and just the fingerprint is wrong.
    const auto fp = link.find("&fp=") + 4;
    link.replace(fp, link.find('&', fp) - fp, std::string(43, 'A'));  // 32 zero bytes
    const auto r = listenByLink({"--seconds", "0.1"});
    // The mismatch is found from the certificate, hence status 4, and the missing "paired:" line
    // shows that pairing did not go through.
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out.find("paired:"), std::string::npos);
}

// 24-bit samples go only to listeners of a multichannel source (stereo sources stream as float).
TEST_F(ListenEndToEnd, TwentyFourBitRecordingHoldsTheExactlyRoundedSamples) {
    const auto source = noise(48000, 6, 4800, 2);
    writeWav(path("source.wav"), source);
    ASSERT_NO_FATAL_FAILURE(startSender({"--wav", path("source.wav")}));
    // Both options are needed: --surround keeps the six channels and --int24 asks for the 24-bit
    // samples.
    const auto r = listenByLink({"--surround", "--int24", "--out", path("int24.wav"), "--seconds", "0.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", 48000 Hz, 6 ch, int24, 5.1\n"), std::string::npos) << r.out;
    const auto recording = readWav(path("int24.wav"));
    EXPECT_EQ(recording.bitsPerSample, 24);
    // What a 24-bit sample of x must read back as: round half to even of x * 2^23, over 2^23.
    std::vector<float> expected(source.samples.size());
    // The float nearest 0.3 times 2^23 is exactly 2516582.5, a tie that nearbyint, in the default
    // rounding mode, takes to the even 2516582. The product is computed in double so that it is
    // exact, and the result fits a float without further rounding, so the comparison below can be
    // exact.
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] =
            static_cast<float>(std::nearbyint(static_cast<double>(source.samples[i]) * 8388608.0) / 8388608.0);
    expectLoopedStretch(expected, recording, 6);
}

TEST_F(ListenEndToEnd, A44100HzFileArrivesAt48000Hz) {
    writeWav(path("source.wav"), noise(44100, 2, 4410, 3));
    ASSERT_NO_FATAL_FAILURE(startSender({"--wav", path("source.wav")}));
    const auto r = listenByLink({"--out", path("resampled.wav"), "--seconds", "0.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", 48000 Hz, 2 ch, float32, Stereo\n"), std::string::npos) << r.out;
    // Resampling changes the sample values, so the recording cannot be looked up in the source;
    // its rate and length are checked instead.
    const auto recording = readWav(path("resampled.wav"));
    EXPECT_EQ(recording.sampleRate, 48000u);
    // 0.3 s at 48000 Hz is 14400 frames. At the file's own rate it would be 13230.
    EXPECT_EQ(recording.frames(), 14400u);
}

TEST_F(ListenEndToEnd, TwelveChannelsReachAStereoListenerFoldedAndASurroundListenerWhole) {
    const auto source = noise(48000, 12, 4800, 4);
    writeWav(path("source.wav"), source);
    ASSERT_NO_FATAL_FAILURE(startSender({"--wav", path("source.wav")}));

    // Without --surround the receiver gets two channels, whatever the width of the source.
    const auto plain = listenByLink({"--out", path("stereo.wav"), "--seconds", "0.2"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(", 48000 Hz, 2 ch, float32, Stereo\n"), std::string::npos) << plain.out;
    protocol::FoldDownGains gains;
    protocol::buildFoldDown(protocol::ChannelLayout::Surround714, gains);
    // Folding works frame by frame, so the expected stereo loop has as many frames as the source
    // and can be searched in the same way. The gains come from the protocol library itself: this
    // checks that the stream carries that fold-down, not that the gains are right.
    std::vector<float> folded(source.frames() * 2);
    protocol::foldDown(gains, source.samples.data(), 12, source.frames(), folded.data());
    expectLoopedStretch(folded, readWav(path("stereo.wav")), 2);

    // The first run has paired already, so the address is enough here.
    const auto wide = listen({"--host", "127.0.0.1", "--port", port, "--surround", "--int24", "--out", path("wide.wav"),
                              "--seconds", "0.2"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    EXPECT_NE(wide.out.find(", 48000 Hz, 12 ch, int24, 7.1.4\n"), std::string::npos) << wide.out;
    EXPECT_EQ(readWav(path("wide.wav")).channels, 12);
}

TEST_F(ListenEndToEnd, ASilentSourceIsReportedOnceAsSilent) {
    // noise() just supplies the rate, channel count and length here; the samples are then
    // overwritten with zeros.
    audio::WavData zeros = noise(48000, 2, 4800, 6);
    std::fill(zeros.samples.begin(), zeros.samples.end(), 0.0f);
    writeWav(path("silence.wav"), zeros);
    ASSERT_NO_FATAL_FAILURE(startSender({"--wav", path("silence.wav")}));
    const auto r = listenByLink({"--seconds", "1.4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nstatus: silent\n"), std::string::npos) << r.out;
    // The first and the last occurrence are the same one, so the status was printed exactly once
    // although the silence went on.
    EXPECT_EQ(r.out.find("status: silent"), r.out.rfind("status: silent")) << r.out;
}

// One sentence on stderr and a non-zero status, without touching the network.
TEST_F(ListenEndToEnd, BadInputGetsOneSentence) {
    { std::ofstream(path("junk.wav")) << "RIFF....WAVEjunk"; }
    // A readable WAV file, but with three channels, which share has to refuse.
    writeWav(path("three.wav"), noise(48000, 3, 480, 5));
    // No sender is started for these: each command has to fail on its own input, be it a missing,
    // broken or unsuitable file, a malformed or foreign link, a code with letters in it, or an
    // unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"share", "--no-advertise", "--port", "0", "--wav", path("missing.wav")},
        {"share", "--no-advertise", "--port", "0", "--wav", path("junk.wav")},
        {"share", "--no-advertise", "--port", "0", "--wav", path("three.wav")},
        {"listen", "--store", path("r"), "--link", "tidewarden://pair?v=1&id=zz"},
        {"listen", "--store", path("r"), "--link", "https://example.invalid/"},
        {"listen", "--store", path("r"), "--host", "127.0.0.1", "--port", "1", "--code", "12ab56"},
        {"listen", "--bogus"},
        {"share", "--bogus"},
    };
    for (const auto& args : cases) {
        const auto r = runToEnd(kProgram, args, kFinish, env);
        // An empty status means that the program was still running after kFinish, as a share
        // command would be if it accepted its input and started serving.
        ASSERT_TRUE(r.status) << args.back();
        EXPECT_NE(*r.status, 0) << args.back();
        // Counting newlines catches both a silent failure (0) and a message followed by usage text
        // or a second error (2 or more).
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args.back() << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << args.back();
    }
}

}  // namespace
}  // namespace tidewarden::test
