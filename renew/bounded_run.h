// Runs another program with a bound on its time.
#pragma once

#include <string>
#include <vector>

struct bounded_result {
    int status = -1; // exit status, or -1 when killed or not started
    bool timed_out = false;
    std::string out; // its standard output, up to 64 KiB
};

// Runs argv[0] (an absolute path, no shell) with argv as its arguments, the
// environment of this process and the extra NAME=value entries.  The run
// gets a process group of its own; once `seconds` have passed the whole
// group gets SIGTERM, and SIGKILL five seconds later.  Whatever is left in
// the group when the program ends is killed too.
bounded_result run_bounded(const std::vector<std::string> &argv,
                           const std::vector<std::string> &extra_env, long seconds);

// The first line of text, without its line end.
std::string first_line(const std::string &text);
