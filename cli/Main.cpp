// tidewarden: share audio with phones without a DAW, or listen without a phone.
#include "cli/DoctorCommand.h"
#include "cli/ListenCommand.h"
#include "cli/SendersCommand.h"
#include "cli/ShareCommand.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: tidewarden share [options]   share audio with paired phones (tidewarden share --help)\n"
    "       tidewarden listen [options]  pair with a computer and listen (tidewarden listen --help)\n"
    "       tidewarden senders [options] list the computers sharing on the network (tidewarden senders --help)\n"
    "       tidewarden doctor [options]  why a phone may not find or reach this computer (tidewarden doctor --help)\n";

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is dropped, so args[0] is the command: `tidewarden listen --play` gives "listen",
    // "--play".
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "help") {
        // Help that was asked for goes to stdout with status 0. A bare `tidewarden` prints the
        // same text on stderr with status 1, so a script sees a failure and nothing on stdout.
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 1 : 0;
    }
    // The empty case has returned above, so begin() + 1 is valid. A --help after the command stays
    // in rest and is left to that command.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "share") return tidewarden::cli::runShare(rest);
    if (args[0] == "listen") return tidewarden::cli::runListen(rest);
    if (args[0] == "senders") return tidewarden::cli::runSenders(rest);
    if (args[0] == "doctor") return tidewarden::cli::runDoctor(rest);
    std::fprintf(stderr, "tidewarden: unknown command %s (share, listen, senders or doctor)\n", args[0].c_str());
    return 1;
}
