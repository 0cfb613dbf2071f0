// Runs a built program the way a user or a script would, and captures what it did.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct run_options {
    std::vector<std::string> env; // NAME=value, added to the inherited environment
    std::string cwd;              // working directory; empty keeps the test's own
    std::string preload;          // library for LD_PRELOAD, if any
    // Standard input and controlling terminal: a new pseudo-terminal that
    // nobody types on, as when an operator starts the program by hand.
    bool terminal = false;
};

struct run_result {
    std::string out;
    std::string err;
    std::string terminal; // what the program wrote to its terminal
    int status = -1;      // exit status, or -N when killed by signal N
};

struct running_program {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int terminal_fd = -1; // the pseudo-terminal's master side, if any
};

// Starts the program (behind the target emulator when the build has one) and
// returns at once; finish_program() collects its output and status.
running_program start_program(const std::string &path, const std::vector<std::string> &args,
                              const run_options &options = {});
run_result finish_program(running_program &program);

run_result run_program(const std::string &path, const std::vector<std::string> &args,
                       const run_options &options = {});

// The emulator prefix in use: DEVCRED_TEST_EMULATOR from the environment when
// set (";"-separated), otherwise the one the build was configured with.
std::vector<std::string> emulator_prefix();
bool running_under_emulator();

// The valgrind to run a program under, or "" with the reason in *why_not.
std::string memcheck_tool(std::string *why_not);

// The full path of a build-machine program found on PATH, or "" when absent.
std::string find_on_path(const std::string &name);
