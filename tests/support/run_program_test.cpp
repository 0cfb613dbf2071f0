// The helper that starts the programs: a run that does not end is ended, with
// everything it started, and fails the test naming the command.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "run_program.h"

namespace {

// A process that is gone, or gone but not yet reaped, no longer runs.
bool still_runs(const std::string &pid)
{
    char state = process_state(static_cast<pid_t>(std::stoi(pid)));
    return state != 0 && state != 'Z';
}

TEST(RunProgram, RunPastItsBoundIsKilledWithItsGroupAndFails)
{
    if (running_under_emulator())
        GTEST_SKIP() << "the host's shell cannot run behind the target emulator; the native "
                        "build runs this";
    const std::string sh = find_on_path("sh");
    ASSERT_NE(sh, "");
    run_options options;
    options.timeout_seconds = 1;
    run_result r;
    auto start = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(r = run_program(sh, {"-c", "sleep 60 & echo $!; wait"}, options),
                            "did not end within 1 s and was killed: " + sh +
                                " '-c' 'sleep 60 & echo $!; wait'");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -SIGKILL);
    EXPECT_EQ(r.state_when_killed, 'S') << "the shell waits, asleep";

    std::string child = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(child.empty()) << "the shell did not say which process it started";
    for (int i = 0; i < 500 && still_runs(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(still_runs(child)) << "the process the run started outlived it";
}

TEST(RunProgram, RunWithinItsBoundIsNotTimedOut)
{
    if (running_under_emulator())
        GTEST_SKIP() << "the host's shell cannot run behind the target emulator; the native "
                        "build runs this";
    run_options options;
    options.timeout_seconds = 30;
    run_result r = run_program(find_on_path("sh"), {"-c", "echo done; exit 3"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "done\n");
}

} // namespace
