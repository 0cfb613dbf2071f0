// Runs a built program the way a user or a script would, and captures what it did.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct run_options {
    std::vector<std::string> env; // NAME=value, added to the inherited environment
    std::string cwd;              // working directory; empty keeps the test's own
    std::string preload;          // library for LD_PRELOAD, if any
    bool host_program = false;    // a program of this machine: never behind the target emulator
    int timeout_seconds = 0;      // the bound on the run; 0 gives default_timeout_seconds
    bool hang_is_failure = true;  // false: the caller judges run_result::timed_out itself
    // Standard input and controlling terminal: a new pseudo-terminal that
    // nobody types on, as when an operator starts the program by hand.
    bool terminal = false;
    // No capability at all, now or after the exec: as root, a service whose
    // bounding set is empty, which reads only what owners and modes allow.
    // Check can_drop_capabilities() first.
    bool no_capabilities = false;
    // Killed when the test process ends, however it ends: for servers that
    // a test starts and ends itself.
    bool end_with_test = false;
};

// A program still running after its bound is killed, with its whole process
// group, and the test fails naming it: a hang is a failure, never a wait.
constexpr int default_timeout_seconds = 300;

struct run_result {
    std::string out;
    std::string err;
    std::string terminal; // what the program wrote to its terminal
    int status = -1;      // exit status, or -N when killed by signal N
    bool timed_out = false;
    char state_when_killed = 0; // its state in /proc/<pid>/stat then: 'S' asleep, 'R' running
};

struct running_program {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int terminal_fd = -1; // the pseudo-terminal's master side, if any
    std::string command;  // the program and its arguments, for messages
    int bound_seconds = 0;
    long long deadline = 0; // CLOCK_MONOTONIC milliseconds
    bool hang_is_failure = true;
};

// Starts the program (behind the target emulator when the build has one) and
// returns at once; finish_program() collects its output and status.
running_program start_program(const std::string &path, const std::vector<std::string> &args,
                              const run_options &options = {});
run_result finish_program(running_program &program);

run_result run_program(const std::string &path, const std::vector<std::string> &args,
                       const run_options &options = {});

// The state letter of a process in /proc/<pid>/stat ('R', 'S', 'Z', ...), or
// 0 when there is no such process.
char process_state(pid_t pid);

// The emulator prefix in use: DEVCRED_TEST_EMULATOR from the environment when
// set (";"-separated), otherwise the one the build was configured with.
std::vector<std::string> emulator_prefix();
bool running_under_emulator();

// The valgrind to run a program under, or "" with the reason in *why_not.
std::string memcheck_tool(std::string *why_not);

// Whether a child of this process can give up every capability (it needs
// CAP_SETPCAP to empty its bounding set); if not, the reason in *why_not.
bool can_drop_capabilities(std::string *why_not);

// The full path of a build-machine program found on PATH, or "" when absent.
std::string find_on_path(const std::string &name);
