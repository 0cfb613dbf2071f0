#include "held_run.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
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

// How a wait ended short of its point.
enum class short_by { ended, bound, held_elsewhere };

::testing::AssertionResult ended_short(running_program &program, const std::string &what,
                                       short_by why)
{
    const std::string command = program.command;
    if (why != short_by::ended) {
        kill(-program.pid, SIGKILL);
        kill(program.pid, SIGKILL);
    }
    run_result r = finish_program(program);
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (why == short_by::ended)
        failure << command << " ended with status " << r.status << " before it reached " << what;
    else if (why == short_by::bound)
        failure << command << " did not reach " << what << " within " << held_wait_seconds
                << " s and was killed";
    else
        failure << command << " was held further on without reaching " << what
                << ", and was killed";
    return failure << "; its output:\n" << r.out << r.err;
}

// Waits until reached(); a program that ends first, or is held at held_mark
// (if any) first, or is not there at the bound, fails the wait.
::testing::AssertionResult wait_until(running_program &program, const std::string &what,
                                      const std::function<bool()> &reached,
                                      const std::string &held_mark = "")
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(held_wait_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (reached())
            return ::testing::AssertionSuccess();
        if (!held_mark.empty() && file_exists(held_mark))
            return ended_short(program, what, short_by::held_elsewhere);
        // Ended: it may still have reached the point just before.
        if (has_ended(program.pid))
            return reached() ? ::testing::AssertionSuccess()
                             : ended_short(program, what, short_by::ended);
        usleep(10000);
    }
    return reached() ? ::testing::AssertionSuccess() : ended_short(program, what, short_by::bound);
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
                                                       const std::string &dir,
                                                       const std::string &held_mark)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << "cannot stat " << dir;
    char lock_id[64];
    snprintf(lock_id, sizeof lock_id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    const pid_t pid = program.pid;
    return wait_until(
        program, "a wait for the lock of " + dir, [&] { return listed_waiting(pid, lock_id); },
        held_mark);
}
