// Our server session against a TLS client we did not write (Python's ssl module on OpenSSL), over
// a real TCP socket on 127.0.0.1 that the test pumps the way the server's transport does.
#include "security/Crypto.h"
#include "security/Encoding.h"
#include "security/TlsContext.h"
#include "security/TlsSession.h"

#include "tests/security/TlsTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace tidewarden;
using tidewarden::test::TempDir;
using tidewarden::testing::testIdentity;

namespace {

const std::string kGreeting = "hello from tidewarden\n";

struct PeerRun {
    std::map<std::string, std::string> facts;  // the script's "key value" lines
    std::string output;
    int exitCode = -1;
    std::string serverError;
    bool sawClose = false;
    bool sendAfterCloseRefused = false;
    std::size_t echoed = 0;
};

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Starts the script against a fresh listener and runs our server session on the accepted socket:
// greeting once the handshake is done, every received byte echoed back.
PeerRun runPeer(const std::string& mode) {
    PeerRun run;
    std::string error;
    auto context = security::TlsContext::server(testIdentity(), &error);
    EXPECT_TRUE(context) << error;
    if (!context) return run;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    TempDir dir;
    const std::string outPath = dir / "peer.out";
    const std::string script =
        std::string(std::getenv("TIDEWARDEN_SOURCE_DIR") ? std::getenv("TIDEWARDEN_SOURCE_DIR") : ".") +
        "/tests/security/tls_peer.py";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string portText = std::to_string(port);
        ::execlp("python3", "python3", script.c_str(), portText.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // Accept, then pump until the peer closes. poll's timeout only guards against a hang.
    pollfd acceptPoll{listener, POLLIN, 0};
    const int fd = ::poll(&acceptPoll, 1, 30000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    EXPECT_GE(fd, 0) << "the peer never connected";
    security::TlsSession session(context);
    bool greeted = false;
    std::vector<std::uint8_t> buffer(65536), plain, wire;
    while (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) {
            ADD_FAILURE() << "no traffic for 30 s";
            break;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        plain.clear();
        const bool ok = session.receive(buffer.data(), static_cast<std::size_t>(n), plain);
        if (ok && session.handshakeComplete() && !greeted) {
            greeted = true;
            EXPECT_TRUE(session.send(reinterpret_cast<const std::uint8_t*>(kGreeting.data()), kGreeting.size()));
        }
        if (ok && !plain.empty()) {
            run.echoed += plain.size();
            EXPECT_TRUE(session.send(plain.data(), plain.size())) << session.error();
        }
        wire.clear();
        session.takeOutgoing(wire);  // also the alert of a failed handshake
        writeAll(fd, wire);
        if (!ok) {
            run.serverError = session.error();
            run.sawClose = run.serverError == "peer closed the TLS session";
            run.sendAfterCloseRefused = !session.send(plain.data(), 1);
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    ::close(listener);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::ifstream in(outPath);
    std::ostringstream all;
    all << in.rdbuf();
    run.output = all.str();
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos) run.facts[line.substr(0, space)] = line.substr(space + 1);
    }
    return run;
}

bool isHandshakeError(const std::string& error) {
    return std::regex_match(error, std::regex(R"(TLS handshake failed \(-0x[0-9A-F]{4,}\))"));
}

}  // namespace

TEST(TlsInterop, OpenSslClientCompletesTls13AndExchangesData) {
    PeerRun run = runPeer("echo");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.facts["version"], "TLSv1.3") << run.output;
    EXPECT_EQ(run.facts["alpn"], "tidewarden/1") << run.output;
    const auto& fp = testIdentity().fingerprint;
    EXPECT_EQ(run.facts["fingerprint"], security::toHex(fp.data(), fp.size())) << run.output;
    EXPECT_EQ(run.facts["greeting"], "ok") << run.output;
    EXPECT_EQ(run.facts["echo"], "ok") << run.output;
    EXPECT_EQ(run.facts.count("closed"), 1u) << run.output;
    EXPECT_EQ(run.echoed, 200000u);
    // The peer's close notification ends the session for good.
    EXPECT_TRUE(run.sawClose) << run.serverError;
    EXPECT_TRUE(run.sendAfterCloseRefused);
}

TEST(TlsInterop, Tls12OnlyClientIsRefused) {
    PeerRun run = runPeer("tls12");
    EXPECT_EQ(run.facts.count("handshake-error"), 1u) << run.output;
    EXPECT_EQ(run.facts.count("version"), 0u) << run.output;
    EXPECT_TRUE(isHandshakeError(run.serverError)) << run.serverError;
}

TEST(TlsInterop, ClientWithOnlyAnotherAlpnNameIsRefused) {
    PeerRun run = runPeer("alpn-other");
    EXPECT_EQ(run.facts.count("handshake-error"), 1u) << run.output;
    EXPECT_TRUE(isHandshakeError(run.serverError)) << run.serverError;
}
