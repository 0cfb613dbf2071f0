// keyreq in company: two runs on one directory, and the leftovers of runs that
// were killed before their end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "held_run.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"
#include "step_log.h"

namespace {

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";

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
// A at the lock (it makes its key first, then blocks in the lock, where
// /proc/locks lists it).  Without a lock B would go on and end, and the files
// of the two runs would be mixed once A goes on.
TEST_P(KeyreqTwoRuns, SecondRunWaitsAndThePairBelongsTogether)
{
    const hold_point &point = GetParam();
    scratch_dir dir, hold_a;
    run_options a_options;
    a_options.preload = FAULT_SHIM_PATH;
    a_options.env = {std::string("HOLD_FUNC=") + point.func,
                     "HOLD_NTH=" + std::to_string(point.nth), "HOLD_DIR=" + hold_a.path()};
    running_program a = start_program(KEYREQ_PATH, {dir.path(), "CN=run-a.example"}, a_options);
    ASSERT_TRUE(wait_until_held(a, hold_a / "held")) << "run A did not reach " << point.label;
    const std::vector<std::string> while_a_held = dir_entries(dir.path());

    running_program b = start_program(KEYREQ_PATH, {dir.path(), "CN=run-b.example"});
    ::testing::AssertionResult b_waited = wait_until_waiting_for_lock(b, dir.path());
    std::vector<std::string> while_b_waited = dir_entries(dir.path());

    write_file(hold_a / "release", "");
    run_result ra = finish_program(a);
    ASSERT_TRUE(b_waited) << "run B did not wait for run A's lock";
    run_result rb = finish_program(b);

    EXPECT_EQ(while_b_waited, while_a_held) << "run B touched the directory while run A held it";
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

// --- every file step through the locked directory ------------------------------

// Whether name is that of a temporary of file: ".", its name, "." and six
// characters.
bool is_temporary_of(const std::string &name, const std::string &file)
{
    return name.size() == file.size() + 8 &&
           name.compare(0, file.size() + 2, "." + file + ".") == 0;
}

// The steps of a whole run, as the fault shim logged them, reached the
// directory that it locked (locked_id: its device and inode) and only through
// the locked descriptor: the lock, the rename of each file from its temporary
// and the flush of the directory after each rename.  The key's temporary is
// created private: no access for group or others from the moment it exists,
// not only after a chmod.
void expect_steps_through_locked(const std::string &log, const std::string &locked_id)
{
    SCOPED_TRACE("step log:\n" + (file_exists(log) ? read_file(log) : std::string("(none)")));
    const std::vector<file_step> steps = read_step_log(log);
    std::vector<std::string> kinds;
    for (const file_step &step : steps)
        kinds.push_back(step.kind);
    ASSERT_EQ(kinds, (std::vector<std::string>{"lock", "create", "rename", "dirsync", "create",
                                               "rename", "dirsync"}));
    const std::string &locked_fd = steps[0].words.at(0);
    EXPECT_EQ(steps[0].words.at(1), locked_id) << "the lock was taken on another directory";

    const std::string key_create = steps[1].words.at(0);
    EXPECT_TRUE(is_temporary_of(key_create, key_name)) << key_create;
    for (const std::string &mode : {steps[1].words.at(1), steps[1].words.at(2)})
        EXPECT_EQ(std::stoul(mode, nullptr, 8) & 077, 0u)
            << "the key's temporary is open to group or others as it is created: " << mode;
    EXPECT_TRUE(is_temporary_of(steps[4].words.at(0), req_name)) << steps[4].words.at(0);

    for (size_t i : {2, 5}) {
        const std::vector<std::string> &r = steps[i].words;
        const std::string &file = i == 2 ? key_name : req_name;
        EXPECT_EQ(r,
                  (std::vector<std::string>{locked_fd, steps[i - 1].words.at(0), locked_fd, file}))
            << file << " was not renamed from its temporary through the locked descriptor";
    }
    for (size_t i : {3, 6})
        EXPECT_EQ(steps[i].words, (std::vector<std::string>{locked_fd, locked_id}))
            << "a flush reached another directory, or this one through another descriptor";
}

TEST(KeyreqFileSteps, EachGoesThroughTheLockedDirectory)
{
    scratch_dir dir, logs;
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {"STEP_LOG=" + (logs / "steps")};
    // Under no umask a temporary is created with the very mode it asks for.
    mode_t mask = umask(0);
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "CN=dev.example"}, options);
    umask(mask);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_one_pair(dir.path(), "dev.example");
    expect_steps_through_locked(logs / "steps", file_identity(dir.path()));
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

using change_case = std::tuple<base_change, hold_point>;

class KeyreqBaseChanges : public ::testing::TestWithParam<change_case> {};

// The run is held at a point of its file steps, the base's name is made to
// point elsewhere, and the run goes on: the directory it locked gets the
// whole new pair and every flush, the one that took the name gets nothing.
TEST_P(KeyreqBaseChanges, ThePairLandsWholeInTheLockedDirectory)
{
    const base_change change = std::get<0>(GetParam());
    const hold_point &point = std::get<1>(GetParam());
    scratch_dir top, hold, logs;
    const std::string locked = top / "locked", other = top / "other", base = top / "base";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    const bool renamed = change == base_change::renamed_away;
    // The run's base is "base": the locked directory itself, or a symlink to it.
    ASSERT_EQ(renamed ? rename(locked.c_str(), base.c_str()) : symlink("locked", base.c_str()), 0);

    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {std::string("HOLD_FUNC=") + point.func, "HOLD_NTH=" + std::to_string(point.nth),
                   "HOLD_DIR=" + hold.path(), "STEP_LOG=" + (logs / "steps")};
    running_program p = start_program(KEYREQ_PATH, {base, "CN=held.example"}, options);
    ASSERT_TRUE(wait_until_held(p, hold / "held")) << "the run did not reach " << point.label;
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
    expect_steps_through_locked(logs / "steps", file_identity(locked));
}

// Each file is held at its own flush, the last step before its rename (not at
// the rename call itself, which a run that renamed some other way would never
// make), and between the two renames at the directory's flush.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    During, KeyreqBaseChanges,
    ::testing::Combine(
        ::testing::Values(base_change::renamed_away, base_change::symlink_repointed),
        ::testing::Values(hold_point{"before_key_rename", "fsync", 1},
                          hold_point{"between_renames", "fsync", 2},
                          hold_point{"before_request_rename", "fsync", 3})),
    [](const auto &info) {
        return change_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).label;
    });
// clang-format on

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
