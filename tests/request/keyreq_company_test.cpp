// keyreq in company: two runs on one directory, and the leftovers of runs that
// were killed before their end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "request_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";

bool still_running(pid_t pid)
{
    char state = process_state(pid);
    return state != 0 && state != 'Z';
}

// Waits, for two minutes at most, until the shim's mark appears or the run
// that should make it has ended without.
bool wait_for_mark(const std::string &path, pid_t pid)
{
    for (int i = 0; i < 12000 && !file_exists(path) && still_running(pid); ++i)
        usleep(10000);
    return file_exists(path);
}

// The key and the request in the directory belong together, and nothing else
// is left there.
void expect_one_pair(const std::string &dir, const std::string &cn)
{
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{req_name, key_name}));
    request_info req = read_request(dir + "/" + req_name, dir + "/" + key_name);
    EXPECT_TRUE(req.verifies);
    EXPECT_TRUE(req.matches_key) << "the request is not that of the key beside it";
    if (!cn.empty()) {
        EXPECT_EQ(req.alt_dns_names, std::vector<std::string>{cn}) << "the last run's request";
    }
}

// --- two runs at once ---------------------------------------------------------

// A point inside run A's time with the directory, where the test holds it.
struct hold_point {
    const char *label;
    const char *func;
    int nth;
};

void PrintTo(const hold_point &p, std::ostream *os)
{
    *os << p.label;
}

class KeyreqTwoRuns : public ::testing::TestWithParam<hold_point> {};

// Run A is held at the chosen point; run B, started meanwhile, must wait for
// A at the lock (it makes its key first, then reaches the lock, which the
// shim marks).  Without a lock B would finish within the grace period, and
// the files of the two runs would be mixed once A goes on.
TEST_P(KeyreqTwoRuns, SecondRunWaitsAndThePairBelongsTogether)
{
    const hold_point &point = GetParam();
    scratch_dir dir, hold_a, hold_b;
    run_options a_options;
    a_options.preload = FAULT_SHIM_PATH;
    a_options.env = {std::string("HOLD_FUNC=") + point.func,
                     "HOLD_NTH=" + std::to_string(point.nth), "HOLD_DIR=" + hold_a.path()};
    running_program a = start_program(KEYREQ_PATH, {dir.path(), "CN=run-a.example"}, a_options);
    ASSERT_TRUE(wait_for_mark(hold_a / "held", a.pid)) << "run A did not reach " << point.label;
    const std::vector<std::string> while_a_held = dir_entries(dir.path());

    // B's release exists from the start: the shim only marks that B has
    // reached the lock, and B goes on into it.
    write_file(hold_b / "release", "");
    run_options b_options;
    b_options.preload = FAULT_SHIM_PATH;
    b_options.env = {"HOLD_FUNC=flock", "HOLD_DIR=" + hold_b.path()};
    running_program b = start_program(KEYREQ_PATH, {dir.path(), "CN=run-b.example"}, b_options);
    bool b_reached_lock = wait_for_mark(hold_b / "held", b.pid);
    // What B has left to do takes milliseconds natively; under the emulator
    // it gets longer.
    sleep(running_under_emulator() ? 5 : 1);
    bool b_waited = still_running(b.pid);
    std::vector<std::string> after_grace = dir_entries(dir.path());

    write_file(hold_a / "release", "");
    run_result ra = finish_program(a);
    run_result rb = finish_program(b);

    EXPECT_TRUE(b_reached_lock);
    EXPECT_TRUE(b_waited) << "run B ended while run A held the directory";
    EXPECT_EQ(after_grace, while_a_held) << "run B touched the directory while run A held it";
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(ra.out, "");
    EXPECT_EQ(rb.status, 0) << rb.out;
    EXPECT_EQ(rb.out, "");
    expect_one_pair(dir.path(), "run-b.example");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    HeldAt, KeyreqTwoRuns,
    ::testing::Values(
        // The key written to its temporary, not yet in place.
        hold_point{"before_key_rename", "renameat", 1},
        // The key in place and flushed, the request written to its temporary.
        hold_point{"between_renames", "renameat", 2},
        // Both in place, the last directory flush still to come.
        hold_point{"after_request_rename", "fsync", 4}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// Unsteered: pairs of runs started together, each ending wherever its key
// generation lets it.
TEST(KeyreqTwoRuns, StartedTogetherLeaveAMatchingPair)
{
    const int pairs = running_under_emulator() ? 3 : 20;
    for (int i = 0; i < pairs; ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        scratch_dir dir;
        running_program a = start_program(KEYREQ_PATH, {dir.path(), "CN=run-a.example"});
        running_program b = start_program(KEYREQ_PATH, {dir.path(), "CN=run-b.example"});
        run_result ra = finish_program(a);
        run_result rb = finish_program(b);
        EXPECT_EQ(ra.status, 0) << ra.out;
        EXPECT_EQ(rb.status, 0) << rb.out;
        expect_one_pair(dir.path(), "");
    }
}

// --- a base that changes under a run -------------------------------------------

// How the name the run was given comes to mean another directory while the
// run is under way: renamed away with a new directory in its place, or a
// symlinked base re-pointed.
enum class base_change { renamed_away, symlink_repointed };

std::string change_name(base_change change)
{
    return change == base_change::renamed_away ? "renamed_away" : "symlink_repointed";
}

void PrintTo(base_change change, std::ostream *os)
{
    *os << change_name(change);
}

class KeyreqBaseChanges : public ::testing::TestWithParam<base_change> {};

// The run is held between its two renames (at the flush after the key's
// rename), the base's name is made to point elsewhere, and the run goes on:
// the directory it locked gets the whole new pair, the one that took the
// name gets nothing.
TEST_P(KeyreqBaseChanges, ThePairLandsWholeInTheLockedDirectory)
{
    scratch_dir top, hold;
    const std::string locked = top / "locked", other = top / "other", base = top / "base";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    const bool renamed = GetParam() == base_change::renamed_away;
    // The run's base is "base": the locked directory itself, or a symlink to it.
    ASSERT_EQ(renamed ? rename(locked.c_str(), base.c_str()) : symlink("locked", base.c_str()), 0);

    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {"HOLD_FUNC=fsync", "HOLD_NTH=2", "HOLD_DIR=" + hold.path()};
    running_program p = start_program(KEYREQ_PATH, {base, "CN=held.example"}, options);
    ASSERT_TRUE(wait_for_mark(hold / "held", p.pid)) << "the run did not reach its key's flush";
    if (renamed) {
        ASSERT_EQ(rename(base.c_str(), locked.c_str()), 0);
        ASSERT_EQ(rename(other.c_str(), base.c_str()), 0);
    } else {
        ASSERT_EQ(unlink(base.c_str()), 0);
        ASSERT_EQ(symlink("other", base.c_str()), 0);
    }
    write_file(hold / "release", "");
    run_result r = finish_program(p);

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    expect_one_pair(locked, "held.example");
    EXPECT_TRUE(dir_entries(renamed ? base : other).empty())
        << "the directory that took the base's name got files of the run";
}

INSTANTIATE_TEST_SUITE_P(During, KeyreqBaseChanges,
                         ::testing::Values(base_change::renamed_away,
                                           base_change::symlink_repointed),
                         [](const auto &info) { return change_name(info.param); });

// --- temporaries of killed runs -------------------------------------------------

// A run holding the lock removes the temporaries of runs killed before their
// end (the crash tests make real ones), and only those: a look-alike is
// never touched.
TEST(KeyreqTemporaries, StaleOnesGoLookAlikesStay)
{
    scratch_dir dir;
    const std::vector<std::string> stale = {".drav-private.key.Ab3xYz", ".drav-csr.req.000000"};
    const std::vector<std::string> look_alike_files = {
        ".drav-private.key.bak",     // not a mkstemp suffix
        ".drav-private.key.ABCDE",   // five characters
        ".drav-private.key.ABCDEFG", // seven
        ".drav-csr.req.ab-d.f",      // characters mkstemp never makes
        "drav-private.key.Ab3xYz",   // not hidden
        ".drav-private.keyXAb3xYz",  // no dot before the suffix
        "target",
    };
    for (const std::string &name : stale)
        write_file(dir / name, "-----BEGIN RSA PRIVATE KEY-----\n");
    for (const std::string &name : look_alike_files)
        write_file(dir / name, "kept\n");
    // Named as a temporary, but not a regular file.
    ASSERT_EQ(mkdir((dir / ".drav-csr.req.Q1w2E3").c_str(), 0700), 0);
    write_file(dir / ".drav-csr.req.Q1w2E3/inside", "kept\n");
    ASSERT_EQ(symlink("target", (dir / ".drav-private.key.L1nk00").c_str()), 0);

    run_result r = run_program(KEYREQ_PATH, {dir.path(), "CN=dev.example"});
    EXPECT_EQ(r.status, 0) << r.out;

    std::vector<std::string> expected = look_alike_files;
    expected.insert(expected.end(),
                    {".drav-csr.req.Q1w2E3", ".drav-private.key.L1nk00", key_name, req_name});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_entries(dir.path()), expected);
    for (const std::string &name : look_alike_files)
        EXPECT_EQ(read_file(dir / name), "kept\n") << name;
    EXPECT_EQ(read_file(dir / ".drav-csr.req.Q1w2E3/inside"), "kept\n");
    EXPECT_TRUE(read_request(dir / req_name, dir / key_name).matches_key);
}

} // namespace
