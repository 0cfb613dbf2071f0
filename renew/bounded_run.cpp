#include "bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The stop signal noted, and a pipe it is written to, so that a wait in
// poll() wakes for it even when it came just before the wait began.
volatile sig_atomic_t stop_noted = 0;
int stop_pipe[2] = {-1, -1};

void note_stop(int signal)
{
    int saved = errno;
    stop_noted = signal;
    if (stop_pipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(stop_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

long long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::vector<char *> pointers(std::vector<std::string> &words)
{
    std::vector<char *> result(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), result.begin(),
                   [](std::string &word) { return word.data(); });
    return result;
}

// This process's environment with the extra entries in place of any of the
// same name.
std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        const char *equals = strchr(*entry, '=');
        size_t length = equals ? static_cast<size_t>(equals - *entry) : strlen(*entry);
        bool replaced = false;
        for (const std::string &e : extra)
            replaced = replaced || e.compare(0, length + 1, std::string(*entry, length) + "=") == 0;
        if (!replaced)
            env.emplace_back(*entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

enum class collected { closed, deadline, stopped };

// Reads the program's output until it closes it, the deadline passes or a
// stop signal comes.
collected collect_output(int fd, long long deadline, std::string *out)
{
    for (;;) {
        if (stop_noted)
            return collected::stopped;
        long long left = deadline - now_ms();
        if (left <= 0)
            return collected::deadline;
        pollfd ready[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        int n = poll(ready, 2, static_cast<int>(left > 60000 ? 60000 : left));
        if (n < 0 && errno != EINTR)
            return collected::closed;
        if (n <= 0 || ready[0].revents == 0)
            continue;
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return collected::closed;
        if (out->size() < 65536)
            out->append(buffer, static_cast<size_t>(got));
    }
}

// Waits for the child's exec: the errno it failed with, or 0 once the
// program runs (the pipe closed by the exec).
int exec_error(int fd)
{
    int error = 0;
    ssize_t got;
    while ((got = read(fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(fd);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Ends the group: SIGTERM, then SIGKILL once the leader has had five seconds.
int end_group(pid_t pid)
{
    kill(-pid, SIGTERM);
    int wstatus = 0;
    for (int i = 0; i < 50; ++i) {
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) {
            kill(-pid, SIGKILL);
            return wstatus;
        }
        timespec pause{0, 100L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(-pid, SIGKILL);
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
}

} // namespace

bounded_result run_bounded(const std::vector<std::string> &argv,
                           const std::vector<std::string> &extra_env, long seconds)
{
    bounded_result result;
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(extra_env);
    std::vector<char *> args_p = pointers(args);
    std::vector<char *> env_p = pointers(env);
    int out[2];
    int failed_exec[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (pipe2(failed_exec, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    // Nothing of this process's buffered output may reach the child's.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], failed_exec[0], failed_exec[1]})
            close(fd);
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            ::signal(signal, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0)
            dup2(null_in, STDIN_FILENO);
        execve(args_p[0], args_p.data(), env_p.data());
        int error = errno;
        ssize_t ignored = write(failed_exec[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // Both sides set the group, so that a kill right after the fork reaches it.
    setpgid(pid, pid);
    close(out[1]);
    close(failed_exec[1]);
    result.not_started = exec_error(failed_exec[0]);
    long long deadline = now_ms() + seconds * 1000LL;
    collected how =
        result.not_started ? collected::closed : collect_output(out[0], deadline, &result.out);
    close(out[0]);
    int wstatus = 0;
    if (how == collected::closed) {
        // The output closed: the program has ended or is about to.  Its
        // group is bounded all the same, and emptied once it has ended.
        pid_t done = 0;
        while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 && now_ms() < deadline &&
               !stop_noted) {
            timespec pause{0, 10L * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        if (done == pid)
            kill(-pid, SIGKILL);
        else
            how = stop_noted ? collected::stopped : collected::deadline;
    }
    if (how != collected::closed) {
        result.timed_out = how == collected::deadline;
        result.stopped = how == collected::stopped ? static_cast<int>(stop_noted) : 0;
        end_group(pid);
        return result;
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    return result;
}

void catch_stop_signals()
{
    if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        stop_pipe[0] = stop_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait for the directory's lock ends with EINTR.
    action.sa_flags = 0;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

int stop_signal()
{
    return stop_noted;
}

bool wait_unless_stopped(long seconds)
{
    long long deadline = now_ms() + seconds * 1000LL;
    while (!stop_noted) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return true;
        pollfd ready{stop_pipe[0], POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left > 60000 ? 60000 : left));
    }
    return false;
}

std::string first_line(const std::string &text)
{
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "(no output)" : line;
}
