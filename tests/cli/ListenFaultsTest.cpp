// `tidewarden listen` against a computer that misbehaves after a good handshake: frames that are
// not the protocol's, stream formats it cannot mean, a certificate other than the pinned one, and
// (on the receiver's connection directly, with a short write limit) a computer that stops reading.

#include "receiver/ReceiverClient.h"
#include "receiver/ReceiverStore.h"
#include "net/protocol/ProtocolAudio.h"
#include "net/protocol/ProtocolMessages.h"
#include "tests/support/ChildProcess.h"
#include "tests/cli/FakeSender.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tidewarden::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = TIDEWARDEN_PROGRAM;
constexpr auto kFinish = 30s;

class ListenFaults : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (folder / name).string(); }

    // A receiver store that knows `computer` as its one paired computer.
    void pairWith(const receiver::PairedComputer& computer) {
        receiver::ReceiverCredentials credentials;
        credentials.deviceId.fill(0x42);
        credentials.computers.push_back(computer);
        std::string error;
        ASSERT_TRUE(receiver::saveReceiverStore(path("receiver"), credentials, &error)) << error;
    }

    // listen to the stored computer, recording to out.wav.
    RunResult listen(const FakeSender& sender) {
        return runToEnd(kProgram,
                        {"listen", "--store", path("receiver"), "--name", "Fault Test", "--host", "127.0.0.1", "--port",
                         std::to_string(sender.port()), "--out", path("out.wav"), "--seconds", "2"},
                        kFinish, {tidewarden::test::configHomeVariable(path("config"))});
    }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
};

security::PairingKey someKey() {
    security::PairingKey key{};
    key.fill(0x17);
    return key;
}

std::vector<std::uint8_t> streamFormatFrame(std::uint32_t rate, std::uint8_t channels, std::uint8_t sampleFormat,
                                            std::uint8_t layout) {
    protocol::StreamFormat f;
    f.sampleRate = rate;
    f.channels = channels;
    f.format = static_cast<protocol::SampleFormat>(sampleFormat);
    f.framesPerPacket = 480;
    f.layout = static_cast<protocol::ChannelLayout>(layout);
    std::vector<std::uint8_t> out;
    protocol::encodeStreamFormat(out, 1, f);
    return out;
}

std::string fileText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream parser knows after 16 bytes; listen ends with its error at once, after handling the
// good frame that came before, instead of blaming silence five seconds later.
TEST_F(ListenFaults, ABadFrameHeaderEndsListenWithTheParsersError) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"magic", 0, {'T', 'D', 'W', 'X'}, "bad frame from the computer: bad magic"},
        {"version", 4, {2}, "bad frame from the computer: unsupported version"},
        {"length", 12, {0x00, 0x01, 0x00, 0x01}, "bad frame from the computer: payload too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bad;
        protocol::encodePing(bad, 1);
        bad.resize(protocol::headerSize);  // the header alone: the parser must not wait for a payload
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.offset));
        auto frames = streamFormatFrame(48000, 2, 1, 2);
        frames.insert(frames.end(), bad.begin(), bad.end());

        FakeSender sender({frames, false, 0, {}});
        ASSERT_TRUE(sender.ready());
        ASSERT_NO_FATAL_FAILURE(pairWith(sender.asPaired(someKey())));
        const auto r = listen(sender);
        ASSERT_TRUE(r.status) << "listen did not end";
        EXPECT_EQ(*r.status, 1) << r.err;
        EXPECT_EQ(r.err, std::string("tidewarden listen: ") + c.error + "\n");
        EXPECT_NE(r.out.find("format: epoch 1, 48000 Hz, 2 ch, float32, Stereo\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("received: 0 packets, 0 frames, 0 gaps, 1 epochs\n"), std::string::npos) << r.out;
    }
}

// A format outside what the protocol defines is refused before anything is recorded.
TEST_F(ListenFaults, AStreamFormatTheProtocolCannotMeanIsRefusedBeforeRecording) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        const char* error;
    };
    const Case cases[] = {
        {"600 MHz", streamFormatFrame(600000000, 2, 1, 2), "sample rate 600000000 Hz is outside 8000 to 384000 Hz"},
        {"2^29 Hz", streamFormatFrame(536870912, 2, 1, 2), "sample rate 536870912 Hz"},
        {"13 channels", streamFormatFrame(48000, 13, 1, 0), "13 channels is outside 1 to 12"},
        {"stereo of 6", streamFormatFrame(48000, 6, 1, 2), "layout Stereo has 2 channels, not 6"},
        {"layout 8", streamFormatFrame(48000, 2, 1, 8), "channel layout 8 is none the protocol defines"},
        {"format 9", streamFormatFrame(48000, 2, 9, 2), "a stream format this receiver cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSender sender({c.frame, false, 0, {}});
        ASSERT_TRUE(sender.ready());
        ASSERT_NO_FATAL_FAILURE(pairWith(sender.asPaired(someKey())));
        const auto r = listen(sender);
        ASSERT_TRUE(r.status) << "listen did not end";
        EXPECT_EQ(*r.status, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("format:"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(path("out.wav")));
    }
}

// Another certificate where the pinned one was expected: status 4, nothing sent, nothing re-pinned.
TEST_F(ListenFaults, AnotherCertificateThanThePinnedOneStopsBeforeAnythingIsSent) {
    FakeSender sender({});
    ASSERT_TRUE(sender.ready());
    auto pinned = sender.asPaired(someKey());
    pinned.fingerprint.fill(0x5A);  // the computer that paired had another certificate
    ASSERT_NO_FATAL_FAILURE(pairWith(pinned));
    const std::string before = fileText(path("receiver"));

    const auto r = listen(sender);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 4) << r.err;
    EXPECT_EQ(r.err, "tidewarden listen: the computer's certificate does not match the one pinned when pairing\n");
    EXPECT_TRUE(sender.waitDone(10s));
    EXPECT_EQ(sender.plaintextReceived(), 0u) << "the receiver greeted a computer it does not trust";
    EXPECT_EQ(fileText(path("receiver")), before);
}

// A computer that keeps sending Pings but never reads the Pongs: once a write has waited the
// write limit, the receiver drops the connection with one sentence instead of blocking for good.
TEST(ReceiverClientFaults, AComputerThatStopsReadingIsDroppedAtTheWriteLimit) {
    FakeSender sender({{}, true, 4096, {}});
    ASSERT_TRUE(sender.ready());
    receiver::ReceiverClient::Limits limits;
    limits.write = 300ms;
    receiver::ReceiverClient client(limits);
    ASSERT_TRUE(client.connect("127.0.0.1", sender.port()).ok());
    ASSERT_TRUE(client.greet("Stall Test", 0).ok());
    ASSERT_TRUE(client.authenticate(security::DeviceId{}, someKey()).ok());
    ASSERT_TRUE(client.sendStart(0));

    // What listen does: answer every Ping. The guard only keeps a broken build from hanging.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    std::uint64_t answered = 0;
    while (!client.broken() && !client.closed() && std::chrono::steady_clock::now() < guard) {
        const auto m = client.next(200ms);
        if (m && m->type == protocol::MessageType::Ping && client.sendPong(*protocol::decodePingPong(m->payload)))
            ++answered;
    }
    ASSERT_TRUE(client.broken()) << client.error();
    EXPECT_EQ(client.error(), "the computer stopped reading what this receiver sends (nothing taken for 300 ms)");
    EXPECT_GT(answered, 0u);
    EXPECT_FALSE(client.sendStop());  // nothing more goes out, and at once
    EXPECT_TRUE(sender.waitDone(10s)) << "the receiver still holds the connection";
}

// A computer that already has all the listeners it takes has not refused this receiver: that is a
// failure to get in, which a stored receiver retries, while a refused authentication stays final.
TEST(ReceiverClientFaults, AFullComputerIsAFailureToGetInAndARefusalIsARejection) {
    struct Case {
        protocol::ErrorCode code;
        const char* text;
        int status;
        const char* sentence;
    };
    const Case cases[] = {
        {protocol::ErrorCode::TooManyListeners, "Too many phones are listening to this source.",
         receiver::ListenStatus::failed, "the computer is full: Too many phones are listening to this source."},
        {protocol::ErrorCode::NotPaired, "This phone isn't paired with this computer.",
         receiver::ListenStatus::rejected, "rejected: This phone isn't paired with this computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint8_t> answer;
        protocol::encodeError(answer, {c.code, c.text});
        FakeSender sender({{}, false, 0, answer});
        ASSERT_TRUE(sender.ready());
        receiver::ReceiverClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", sender.port()).ok());
        ASSERT_TRUE(client.greet("Full Test", 0).ok());
        const auto r = client.authenticate(security::DeviceId{}, someKey());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.sentence, c.sentence);
    }
}

TEST_F(ListenFaults, AStoredReceiverKeepsTryingAComputerThatIsFull) {
    std::vector<std::uint8_t> answer;
    protocol::encodeError(answer,
                          {protocol::ErrorCode::TooManyListeners, "Too many phones are listening to this source."});
    FakeSender sender({{}, false, 0, answer});
    ASSERT_TRUE(sender.ready());
    pairWith(sender.asPaired(someKey()));
    ChildProcess receiver(kProgram,
                          {"listen", "--store", path("receiver"), "--name", "Full Test", "--host", "127.0.0.1",
                           "--port", std::to_string(sender.port()), "--out", path("out.wav")},
                          {tidewarden::test::configHomeVariable(path("config"))});
    ASSERT_TRUE(receiver.started());
    EXPECT_TRUE(receiver.waitForError(
        "(the computer is full: Too many phones are listening to this source.); trying again", 20s))
        << receiver.errors();
    EXPECT_EQ(receiver.stop(10s), 0) << receiver.errors();
    EXPECT_EQ(receiver.errors().find("rejected"), std::string::npos) << receiver.errors();
}

// A computer that takes the TCP connection and then says nothing holds listen in the TLS handshake
// for up to 10 s; asked to end there (Ctrl-C, SIGTERM), listen ends at once with status 0, whether
// it was connecting to a paired computer or about to pair by code.
TEST_F(ListenFaults, AStopEndsListenAtOnceWhileTheHandshakeWaits) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);  // connections wait in the backlog: never accepted, never answered
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    FakeSender stored({});
    pairWith(stored.asPaired(someKey()));

    const std::vector<std::vector<std::string>> modes = {{}, {"--code", "123456"}};
    for (const auto& mode : modes) {
        std::vector<std::string> args{"listen", "--store",   path("receiver"), "--name", "Stop Test",
                                      "--host", "127.0.0.1", "--port",         port};
        args.insert(args.end(), mode.begin(), mode.end());
        SCOPED_TRACE(mode.empty() ? "paired" : "pairing by code");
        ChildProcess receiver(kProgram, args, {tidewarden::test::configHomeVariable(path("config"))});
        ASSERT_TRUE(receiver.started());
        std::this_thread::sleep_for(500ms);  // well into the handshake's 10 s
        // stop() sends SIGTERM and kills (137) what has not ended within the time given.
        EXPECT_EQ(receiver.stop(3s), 0) << receiver.errors();
        EXPECT_EQ(receiver.errors().find("cannot reach"), std::string::npos) << receiver.errors();
    }
    ::close(silent);
}

}  // namespace
}  // namespace tidewarden::test
