/*
 * Runs a program as a child process and collects what it writes, within a time bound.
 * start_program prepares the arguments, environment and pipes, forks, and returns a
 * running_program with the child's pid, the read ends and a deadline. finish_program takes that
 * record, reads until the streams close or the deadline passes, then reaps the child and clears
 * the record; run_program does both in a row. Between the two calls a test can watch the child,
 * for instance through process_state. The remaining functions tell a test what this machine
 * allows: an emulator, valgrind, or giving up capabilities.
 */
#include "run_program.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#ifndef DEVCRED_TEST_EMULATOR
#define DEVCRED_TEST_EMULATOR ""
#endif

extern char **environ;

namespace {

// Empty pieces are dropped, so "a;;b;" gives a and b, and an empty text gives an empty list. There
// is no escaping: a word cannot contain the separator.
std::vector<std::string> split_list(const std::string &text, char separator = ';')
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == separator) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// Inherited entries that the options replace are left out, since with two entries of one name it
// would be up to the program which one counts.
std::vector<std::string> child_environment(const run_options &options)
{
    std::vector<std::string> env;
    auto overridden = [&](const std::string &entry) {
        // Whole names are compared: "PATH=/bin" yields "PATH", which does not match "PATHEXT".
        // Without a '=' the whole entry is the name.
        std::string name = entry.substr(0, entry.find('='));
        if (!options.preload.empty() && name == "LD_PRELOAD")
            return true;
        for (const auto &extra : options.env)
            if (extra.substr(0, extra.find('=')) == name)
                return true;
        return false;
    };
    for (char **e = environ; *e; ++e)
        if (!overridden(*e))
            env.emplace_back(*e);
    env.insert(env.end(), options.env.begin(), options.env.end());
    if (!options.preload.empty())
        env.push_back("LD_PRELOAD=" + options.preload);
    return env;
}

// The result points into the strings of words, which must stay alive and unchanged until execve
// has used it. The closing null is how execve finds the end.
std::vector<char *> pointers(std::vector<std::string> &words)
{
    std::vector<char *> result;
    for (auto &w : words)
        result.push_back(w.data());
    result.push_back(nullptr);
    return result;
}

long long now_ms()
{
    // The monotonic clock keeps a deadline valid when the system time is changed.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string command_text(const std::string &path, const std::vector<std::string> &args)
{
    std::string text = path;
    for (const std::string &arg : args)
        text += " '" + arg + "'";
    return text;
}

// Does a single read, after poll has reported the descriptor. End of file or an error closes the
// stream for the caller; an interrupted read leaves it open for the next round.
void drain(int fd, std::string &into, bool &open)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
        open = false;
}

// A pseudo-terminal: the master for the test, the slave for the child.  The
// test holds the slave until the fork, so the master sees the terminal close
// only once the child has closed it too.
void open_terminal(int &master, int &slave)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("posix_openpt failed");
    const char *name = ptsname(master);
    slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0)
        throw std::runtime_error("opening the pseudo-terminal failed");
}

// In the child: a session of its own with the terminal as its controlling
// terminal and standard input.
void attach_terminal(int slave)
{
    // The order matters: only a session leader can take a controlling terminal. The copy made by
    // dup2 lacks close-on-exec, so standard input survives the exec.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, STDIN_FILENO) < 0)
        _exit(125);
}

// Empties the bounding set, so that an exec grants nothing even to root, then
// the ambient, inheritable, permitted and effective sets.  Returns the errno
// of the step that failed, or 0.
int drop_capabilities()
{
    // Reading a capability number the kernel does not know fails, which ends the loop. This set
    // goes first because dropping from it needs CAP_SETPCAP, which the capset below takes away.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return errno;
    // EINVAL comes from a kernel without ambient capabilities, where there is nothing to clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capset, &header, none) == 0 ? 0 : errno;
}

} // namespace

// The attempt is made in a child because it cannot be undone. The child's exit status carries the
// errno back, and a child that a signal ended counts as EINTR. why_not is written only on failure.
bool can_drop_capabilities(std::string *why_not)
{
    pid_t pid = fork();
    if (pid < 0) {
        *why_not = "fork failed";
        return false;
    }
    if (pid == 0)
        _exit(drop_capabilities());
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    int error = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : EINTR;
    if (error != 0)
        *why_not = std::string("this process cannot give up its capabilities (") + strerror(error) +
                   "); emptying the bounding set needs CAP_SETPCAP";
    return error == 0;
}

char process_state(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *stat = fopen(path.c_str(), "r");
    if (!stat)
        return 0;
    char text[512] = {0};
    size_t length = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    // The command name may itself hold spaces and parentheses, so the last ')' is the one to find:
    // in "12 (a) b) S 1" the state is the S two characters after it.
    const char *close = strrchr(text, ')');
    return close && close + 2 < text + length ? close[2] : 0;
}

std::vector<std::string> emulator_prefix()
{
    // A variable that is set, even to nothing, takes precedence over the compiled-in value.
    const char *from_env = getenv("DEVCRED_TEST_EMULATOR");
    return split_list(from_env ? from_env : DEVCRED_TEST_EMULATOR);
}

bool running_under_emulator()
{
    return !emulator_prefix().empty();
}

std::string find_on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    // Empty PATH entries are skipped by split_list, not taken as the current directory.
    for (const std::string &dir : split_list(std::string(path ? path : "/usr/bin:/bin"), ':'))
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

std::string memcheck_tool(std::string *why_not)
{
#if defined(__SANITIZE_ADDRESS__)
    *why_not = "valgrind cannot run a sanitizer build; the release build runs this";
    return "";
#endif
    if (running_under_emulator()) {
        *why_not = "valgrind cannot run the program behind the target emulator";
        return "";
    }
    std::string valgrind = find_on_path("valgrind");
    if (valgrind.empty())
        *why_not = "valgrind is not on PATH (scripts/lib/setup.sh installs it)";
    return valgrind;
}

// Throws when a pipe, the terminal or the fork fails. Later failures happen in the child and show
// only as its exit status: 123 for the death signal, 124 capabilities, 125 terminal, 126
// directory, 127 exec. The result must go to finish_program, which closes the descriptors and
// reaps the child.
running_program start_program(const std::string &path, const std::vector<std::string> &args,
                              const run_options &options)
{
    std::vector<std::string> argv;
    if (!options.host_program)
        argv = emulator_prefix();
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = child_environment(options);
    std::vector<char *> argv_p = pointers(argv);
    std::vector<char *> env_p = pointers(env);

    int out[2], err[2];
    // Close-on-exec leaves the program only the copies on its standard streams.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int master = -1, slave = -1;
    if (options.terminal)
        open_terminal(master, slave);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A group of its own, so that a run past its bound ends with every
        // process it started.  A run on a terminal gets a session of its own
        // below, which is a group too: setsid() refuses a group leader.
        if (!options.terminal)
            setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (options.terminal) {
            attach_terminal(slave);
        } else {
            int null_in = open("/dev/null", O_RDONLY);
            if (null_in >= 0)
                dup2(null_in, STDIN_FILENO);
        }
        // This precedes the exec, so a relative program path is resolved from the new directory.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.no_capabilities && drop_capabilities() != 0)
            _exit(124);
        if (options.end_with_test && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            _exit(123);
        execve(argv_p[0], argv_p.data(), env_p.data());
        _exit(127);
    }
    // Set on both sides of the fork, so that the group exists whichever process runs first and a
    // kill of -pid finds it.
    if (!options.terminal)
        setpgid(pid, pid);
    // While the parent held these write ends, reading would never meet end of file.
    close(out[1]);
    close(err[1]);
    if (slave >= 0)
        close(slave);
    int bound = options.timeout_seconds > 0 ? options.timeout_seconds : default_timeout_seconds;
    // The deadline counts from the start, so time spent between start_program and finish_program
    // uses up the bound.
    return {pid,
            out[0],
            err[0],
            master,
            command_text(path, args),
            bound,
            now_ms() + bound * 1000LL,
            options.hang_is_failure};
}

run_result finish_program(running_program &program)
{
    run_result result;
    bool out_open = true, err_open = true, terminal_open = program.terminal_fd >= 0;
    while (out_open || err_open || terminal_open) {
        // poll ignores a negative descriptor, so a closed stream no longer wakes the loop.
        pollfd fds[3] = {{out_open ? program.out_fd : -1, POLLIN, 0},
                         {err_open ? program.err_fd : -1, POLLIN, 0},
                         {terminal_open ? program.terminal_fd : -1, POLLIN, 0}};
        long long left = program.deadline - now_ms();
        // One wait lasts at most a minute, which keeps the value within an int: with 90000 ms
        // left, it waits 60000 and then the rest. A zero result therefore need not mean the
        // deadline has passed, hence the second look at the clock.
        int ready = left > 0 ? poll(fds, 3, static_cast<int>(std::min(left, 60000LL))) : 0;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0 && now_ms() >= program.deadline) {
            // Read before the kill, which would change the state.
            result.state_when_killed = process_state(program.pid);
            kill(-program.pid, SIGKILL);
            kill(program.pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (out_open && fds[0].revents)
            drain(program.out_fd, result.out, out_open);
        if (err_open && fds[1].revents)
            drain(program.err_fd, result.err, err_open);
        // The master reads EIO once the last holder of the terminal is gone.
        if (terminal_open && fds[2].revents)
            drain(program.terminal_fd, result.terminal, terminal_open);
    }
    close(program.out_fd);
    close(program.err_fd);
    if (program.terminal_fd >= 0)
        close(program.terminal_fd);
    int wstatus = 0;
    while (waitpid(program.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; death by SIGKILL gives -9.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = -WTERMSIG(wstatus);
    if (result.timed_out && program.hang_is_failure)
        ADD_FAILURE() << "did not end within " << program.bound_seconds
                      << " s and was killed: " << program.command;
    // The pid and descriptors are spent by now and the system may give them out again.
    program = {};
    return result;
}

run_result run_program(const std::string &path, const std::vector<std::string> &args,
                       const run_options &options)
{
    running_program program = start_program(path, args, options);
    return finish_program(program);
}
