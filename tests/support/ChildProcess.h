#pragma once

// A child process for end-to-end tests: the built `tidewarden` program with its stdin, stdout
// and stderr on pipes. Every wait has a deadline, so a hang fails the test instead of blocking it;
// the destructor kills a child that is still running.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::test {

class ChildProcess {
public:
    // Starts `program` with `args`; `extraEnv` ("KEY=VALUE") is added to this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The next stdout line that starts with `prefix` (lines before it are kept in output()),
    // without the prefix; nullopt when none came before the deadline or the child closed stdout.
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
    bool writeLine(const std::string& line);
    // True once stderr holds `text` (stdout is read meanwhile but not consumed); false at the deadline.
    bool waitForError(const std::string& text, std::chrono::milliseconds timeout);
    // Sends a signal (SIGKILL, SIGSTOP, ...) without waiting.
    void signal(int number);
    // Exit status, or nullopt when the child did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Sends SIGTERM and waits; SIGKILL when that did not end it.
    std::optional<int> stop(std::chrono::milliseconds timeout);

    // Everything read so far.
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }

private:
    void pump(int timeoutMs);  // reads whatever stdout/stderr have within the time
    pid_t pid_ = -1;
    int in_ = -1, outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    std::size_t scanned_ = 0;  // stdout consumed by waitForLine
    std::optional<int> status_;
};

// Runs a program to its end with no input; status, stdout and stderr.
struct RunResult {
    std::optional<int> status;
    std::string out, err;
};
RunResult runToEnd(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                   const std::vector<std::string>& extraEnv = {});

}  // namespace tidewarden::test
