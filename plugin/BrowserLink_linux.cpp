#include "plugin/BrowserLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

extern char** environ;

namespace tidewarden::plugin {

namespace {

constexpr const char* kOpener = "xdg-open";
// What execvp searches when PATH is unset.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// How long the click waits to hear whether the opener started. It answers within a few
// milliseconds; the limit only matters if another thread of the host forked at the same moment
// and its child kept the report pipe open without running a program.
constexpr int kReportWaitMs = 2000;
// Descriptors closed one by one when the kernel cannot do it in one call.
constexpr rlim_t kMaxDescriptors = 65536;

// The opener's full path from PATH. Only absolute folders are searched: an empty or relative
// entry would run whatever the current folder holds.
std::string findOnPath(const char* name) {
    const char* variable = std::getenv("PATH");
    const std::string folders = variable != nullptr ? variable : kDefaultPath;
    for (std::size_t start = 0;;) {
        const std::size_t colon = folders.find(':', start);
        const std::string folder =
            folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

void report(int fd, int error) { [[maybe_unused]] const auto written = ::write(fd, &error, sizeof error); }

// The opener's process, between fork and exec. The host may have other threads whose locks were
// copied in any state, so only async-signal-safe calls from here on; everything was prepared by
// the caller. On failure the errno goes to `reportFd` (which exec closes on success).
[[noreturn]] void execOpener(const char* path, char* const argv[], char* const envp[], int reportFd, int maxFd) {
    // Its own session: closing the host's terminal or process group leaves the browser alone.
    ::setsid();
    // Signals as a new program expects them: a host's ignored SIGPIPE or SIGCHLD (which would
    // break the opener's own waits) and its blocked mask are not passed on.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The report pipe above the standard descriptors, in case the host runs without some of them.
    const int reportTo = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (reportTo < 0) ::_exit(127);
    // Nothing to read; output stays where the host's goes, or /dev/null when the host has none.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        for (int fd = 1; fd <= 2; ++fd)
            if (::fcntl(fd, F_GETFD) < 0) ::dup2(devNull, fd);
    }
    // None of the host's other files, sockets (a listening port!) or devices go to the browser.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    ::execve(path, argv, envp);
    report(reportTo, errno);
    ::_exit(127);
}

}  // namespace

const char* BrowserLink::openerName() { return kOpener; }

BrowserLink::Result BrowserLink::startOpener(const std::string& url) {
    const std::string path = findOnPath(kOpener);
    if (path.empty()) return Result::noOpener;

    std::string name = kOpener, address = url;
    char* const argv[] = {name.data(), address.data(), nullptr};
    char* const* const envp = environ;
    rlimit limit{};
    const int maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0
                          ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kMaxDescriptors))
                          : 1024;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Result::failed;
    // Twice: the middle process ends at once and is reaped here, so the opener is nobody's child
    // in this process and no zombie stays, without touching the host's SIGCHLD handling.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(pipeFds[0]);
        const pid_t opener = ::fork();
        if (opener == 0) execOpener(path.c_str(), argv, envp, pipeFds[1], maxFd);
        if (opener < 0) report(pipeFds[1], errno);
        ::_exit(opener < 0 ? 1 : 0);
    }
    ::close(pipeFds[1]);
    if (middle < 0) {
        ::close(pipeFds[0]);
        return Result::failed;
    }
    // ECHILD: the host reaps its children itself (its own handler, or SIGCHLD ignored); the pipe
    // still tells how it went.
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}

    // The pipe closes without a word once the opener runs; an errno means it did not.
    int error = 0;
    ssize_t got = -1;
    pollfd answer{pipeFds[0], POLLIN, 0};
    int ready;
    while ((ready = ::poll(&answer, 1, kReportWaitMs)) < 0 && errno == EINTR) {}
    if (ready > 0)
        while ((got = ::read(pipeFds[0], &error, sizeof error)) < 0 && errno == EINTR) {}
    ::close(pipeFds[0]);
    return got == static_cast<ssize_t>(sizeof error) ? Result::failed : Result::opened;
}

}  // namespace tidewarden::plugin
