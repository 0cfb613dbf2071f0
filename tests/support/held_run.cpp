#include "held_run.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>

#include "scratch.h"

namespace {

bool has_ended(pid_t pid)
{
    char state = process_state(pid);
    return state == 0 || state == 'Z';
}

::testing::AssertionResult ended_short(running_program &program, const std::string &what,
                                       bool killed)
{
    const std::string command = program.command;
    run_result r = finish_program(program);
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (killed)
        failure << command << " did not reach " << what << " within " << held_wait_seconds
                << " s and was killed";
    else
        failure << command << " ended with status " << r.status << " before it reached " << what;
    return failure << "; its output:\n" << r.out << r.err;
}

::testing::AssertionResult wait_until(running_program &program, const std::string &what,
                                      const std::function<bool()> &reached)
{
    for (int i = 0; i < held_wait_seconds * 100; ++i) {
        if (reached())
            return ::testing::AssertionSuccess();
        // Ended: it may still have reached the point just before.
        if (has_ended(program.pid))
            return reached() ? ::testing::AssertionSuccess() : ended_short(program, what, false);
        usleep(10000);
    }
    if (reached())
        return ::testing::AssertionSuccess();
    kill(-program.pid, SIGKILL);
    kill(program.pid, SIGKILL);
    return ended_short(program, what, true);
}

// Whether /proc/locks lists pid blocked on a flock() of the file whose
// device and inode it gives as lock_id ("MAJOR:MINOR:INODE", hex and decimal):
// a waiter's line reads "N: -> FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE ...".
bool listed_waiting(pid_t pid, const std::string &lock_id)
{
    std::istringstream lines(file_exists("/proc/locks") ? read_file("/proc/locks") : "");
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, access, owner, id;
        words >> number >> arrow >> kind >> advisory >> access >> owner >> id;
        if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid) && id == lock_id)
            return true;
    }
    return false;
}

} // namespace

::testing::AssertionResult wait_until_held(running_program &program, const std::string &mark)
{
    return wait_until(program, "its hold point (" + mark + ")", [&] { return file_exists(mark); });
}

::testing::AssertionResult wait_until_waiting_for_lock(running_program &program,
                                                       const std::string &dir)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << "cannot stat " << dir;
    char lock_id[64];
    snprintf(lock_id, sizeof lock_id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    const pid_t pid = program.pid;
    return wait_until(program, "a wait for the lock of " + dir,
                      [&] { return listed_waiting(pid, lock_id); });
}
