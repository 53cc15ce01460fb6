// A phone we did not write, on Python's ssl module (OpenSSL), against the real server.

#include "security/Encoding.h"
#include "tests/support/ServerFixture.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace tidewarden::test {
namespace {

using ServerInterop = ServerFixture;

std::string hex(const std::uint8_t* data, std::size_t n) { return security::toHex(data, n); }

// The script's exit status and its printed text give the phone's verdict, and the collected log
// gives the server's side of the same connection.
TEST_F(ServerInterop, PythonSslPhoneAuthenticatesAndGetsItsPongBack) {
    const char* source = std::getenv("TIDEWARDEN_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TIDEWARDEN_SOURCE_DIR is not set";
    const auto paired = pairPhone(store, "Python");
    const auto port = startServer();
    ASSERT_NE(port, 0);

    const auto& fingerprint = store.identity().fingerprint;
    // Hex digits and the port need no shell quoting. The source path is quoted so that spaces in
    // it don't split the argument. With 2>&1 a Python traceback lands in the output too, so it
    // shows up in the failure message, and a stray warning breaks the exact match with "ok\n".
    const std::string command = std::string("python3 '") + source + "/tests/net/server/python_phone.py' " +
                                std::to_string(port) + " " + hex(paired.deviceId.data(), paired.deviceId.size()) + " " +
                                hex(paired.key.data(), paired.key.size()) + " " +
                                hex(fingerprint.data(), fingerprint.size()) + " Python 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // The pipe has been read to its end by now, and pclose then waits for the child, so the status
    // is final.
    const int status = ::pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED has to be tested first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "ok\n");
    EXPECT_TRUE(logs.waitFor("\"Python\" connected (paired phone)")) << logs.joined();
    EXPECT_TRUE(logs.waitFor("closing \"Python\": ")) << logs.joined();  // its close, whichever way
}

}  // namespace
}  // namespace tidewarden::test
