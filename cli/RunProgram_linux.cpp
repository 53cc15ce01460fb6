/*
 * Runs a child process with posix_spawn and collects what it prints through two pipes, one for
 * each output stream. A poll loop reads both pipes at once, so a child that fills one while the
 * other is quiet cannot stall. The loop ends when both pipes reach end of file or the deadline
 * passes; a late child is then killed, and the child is reaped before the result goes back.
 */
#include "cli/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tidewarden::cli {
namespace {

constexpr std::size_t kMostOutput = 1 << 20;

}  // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
    ProgramResult result;
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child, apart from the copies that adddup2 makes on
    // its stdout and stderr.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> argv0{program};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's own write ends are closed too, or the reads below would never meet end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    int open = 2;
    bool late = false;
    while (open > 0) {
        // Worked out afresh each turn, so steady output cannot push the deadline back.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips an entry with a negative descriptor.
                fds[i].fd = -1;
                --open;
            } else if (texts[i]->size() < kMostOutput) {
                // The size is checked before the append, so a text can end up to 4095 bytes over
                // the limit. Later output is read and dropped, which keeps the child from blocking
                // on a full pipe.
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (late) ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && !late && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace tidewarden::cli
