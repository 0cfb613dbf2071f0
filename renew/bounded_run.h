// Runs another program with a bound on its time, and the waits of a run
// that a stop signal (SIGTERM, SIGINT, SIGHUP) cuts short.
#pragma once

#include <string>
#include <vector>

struct bounded_result {
    int status = -1; // exit status, or -1 when killed or not started
    bool timed_out = false;
    int not_started = 0; // the errno of an exec that failed, 0 once it ran
    int stopped = 0;     // the stop signal that ended the run early, 0 if none
    std::string out;     // its standard output, up to 64 KiB
};

// Runs argv[0] (an absolute path, no shell) with argv as its arguments, the
// environment of this process and the extra NAME=value entries.  The run
// gets a process group of its own; once `seconds` have passed, or a stop
// signal came, the whole group gets SIGTERM, and SIGKILL five seconds later.
// Whatever is left in the group when the program ends is killed too.
bounded_result run_bounded(const std::vector<std::string> &argv,
                           const std::vector<std::string> &extra_env, long seconds);

// From now on SIGTERM, SIGINT and SIGHUP do not end this process at once:
// they are noted, and each wait here ends early with them, after ending the
// group it runs.
void catch_stop_signals();
// The stop signal that came, or 0.
int stop_signal();
// Waits the seconds, or less when a stop signal comes; false then.
bool wait_unless_stopped(long seconds);

// The first line of text, without its line end.
std::string first_line(const std::string &text);
