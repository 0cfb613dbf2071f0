// keyreq -t as a script runs it, against a swtpm that each test starts: the
// wrapped key, the request it signed, and every failure leaving the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>

#include "held_run.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"
#include "software_tpm.h"
#include "step_log.h"
#include "tpm_files.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";
const std::string tss2_label = "-----BEGIN TSS2 PRIVATE KEY-----\n";

run_result keyreq(const std::vector<std::string> &args, const run_options &options = {})
{
    return run_program(KEYREQ_PATH, args, options);
}

// The part of a line's format before its "%s".
std::string line_start(const char *format)
{
    std::string text = format;
    return text.substr(0, text.find("%s"));
}

// Each test has a TPM of its own.  Skipped only where no tpm2 provider can
// exist (libcrypto 1.1); a missing swtpm is a failure.
class KeyreqTpm : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why_not;
        if (!libcrypto_has_providers(&why_not))
            GTEST_SKIP() << why_not;
        ASSERT_TRUE(tpm.ok()) << tpm.why_not();
        with_tpm.env = {tpm.provider_env()};
    }

    // keyreq -t into dir with the test's TPM.
    run_result keyreq_t(const std::string &dir, std::vector<std::string> args,
                        const run_options &options)
    {
        args.insert(args.begin(), {"-t", dir});
        return keyreq(args, options);
    }
    run_result keyreq_t(const std::string &dir, const std::vector<std::string> &args)
    {
        return keyreq_t(dir, args, with_tpm);
    }

    // The key and request in dir belong together and work with this TPM.
    void expect_tpm_pair(const scratch_dir &dir)
    {
        EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
        EXPECT_EQ(read_file(dir / key_name).rfind(tss2_label, 0), 0u);
        std::string why_not;
        EXPECT_TRUE(tpm_key_signs_for_request(dir / key_name, dir / req_name, tpm.tcti(), &why_not))
            << why_not;
    }

    software_tpm tpm;
    run_options with_tpm;
};

// --- what a successful run writes -------------------------------------------

struct success_case {
    const char *label;
    std::vector<std::string> args; // after the base path
    std::string out;
    entries subject;
    std::string password; // empty: no attribute
    std::vector<std::string> alt_names;
};

void PrintTo(const success_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqTpmSuccess : public KeyreqTpm, public ::testing::WithParamInterface<success_case> {};

TEST_P(KeyreqTpmSuccess, WritesWrappedKeyAndItsSignedRequest)
{
    const success_case &c = GetParam();
    scratch_dir dir;
    run_result r = keyreq_t(dir.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.out);

    EXPECT_EQ(file_mode(dir / key_name), 0600u);
    std::string found;
    EXPECT_TRUE(no_clear_private_key(dir.path(), &found)) << "a clear private key in " << found;
    expect_tpm_pair(dir);

    request_info req = read_request(dir / req_name, dir / key_name);
    ASSERT_TRUE(req.loaded);
    EXPECT_TRUE(req.verifies);
    EXPECT_EQ(req.signature_nid, NID_sha1WithRSAEncryption);
    EXPECT_EQ(req.version, 0);
    EXPECT_EQ(req.subject, c.subject);
    EXPECT_TRUE(req.each_entry_own_rdn);
    EXPECT_EQ(req.has_password, !c.password.empty());
    EXPECT_EQ(req.password, c.password);
    EXPECT_EQ(req.alt_dns_names, c.alt_names);
    EXPECT_EQ(req.extension_count, c.alt_names.empty() ? 0 : 1);
    if (!c.alt_names.empty()) {
        EXPECT_TRUE(req.alt_name_critical);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Subjects, KeyreqTpmSuccess,
    ::testing::Values(
        success_case{"cn_and_password",
                     {"C=DE,O=Acme Devices,CN=dev-0001.example.net", "s3cret pass"},
                     keyreq_line(KEYREQ_PASSWORD_LENGTH, 11),
                     {{"C", "DE"}, {"O", "Acme Devices"}, {"CN", "dev-0001.example.net"}},
                     "s3cret pass",
                     {"dev-0001.example.net"}},
        success_case{"empty_password_no_cn", {"O=Acme,OU=Fleet", ""},
                     keyreq_line(KEYREQ_PASSWORD_LENGTH, 0),
                     {{"O", "Acme"}, {"OU", "Fleet"}}, "", {}},
        success_case{"empty_subject", {""}, "", {}, "", {}}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// The wrapped key is of the TPM that made it: with another TPM's state, or
// once its TPM was cleared, it neither loads nor signs.
TEST_F(KeyreqTpm, KeyWorksWithItsTpmOnly)
{
    scratch_dir dir;
    ASSERT_EQ(keyreq_t(dir.path(), {"CN=dev.example"}).status, 0);
    expect_tpm_pair(dir);

    software_tpm fresh;
    ASSERT_TRUE(fresh.ok()) << fresh.why_not();
    std::string why_not;
    EXPECT_FALSE(tpm_key_signs_for_request(dir / key_name, dir / req_name, fresh.tcti(), &why_not))
        << "the key works with a TPM that did not make it";

    // Clearing the TPM that made it destroys the key.
    std::string clear = find_on_path("tpm2_clear");
    ASSERT_FALSE(clear.empty()) << "tpm2-tools missing (scripts/lib/setup.sh installs it)";
    run_result cleared = run_program(clear, {}, tpm.tools_options());
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_FALSE(tpm_key_signs_for_request(dir / key_name, dir / req_name, tpm.tcti(), &why_not))
        << "the key works after its TPM was cleared";
}

// A directory named -t is reached as ./-t; -t as the first word is the option.
TEST_F(KeyreqTpm, FirstWordIsAlwaysTheOption)
{
    scratch_dir cwd;
    ASSERT_EQ(mkdir((cwd / "-t").c_str(), 0700), 0);
    run_options options = with_tpm;
    options.cwd = cwd.path();
    // The first -t is the option, the second the directory.
    run_result r = keyreq({"-t", "-t", "CN=dev.example"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(cwd / "-t/" + key_name).rfind(tss2_label, 0), 0u);

    // Without a base after it, -t is a usage error that touches nothing.
    const std::vector<std::string> before = snapshot(cwd / "-t");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-t"}, {"-t", "-t"}, {"-t", "", "CN=x"}}) {
        run_result u = keyreq(args, options);
        EXPECT_EQ(u.status, 255);
        EXPECT_EQ(u.out, keyreq_line(KEYREQ_USAGE));
    }
    EXPECT_EQ(snapshot(cwd / "-t"), before);
}

// --- failures: one line, status 255, both files as they were ---------------------

enum class breakage { no_tpm_listening, provider_absent, owner_password };

struct failure_case {
    const char *label;
    breakage what;
    const char *format;
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqTpmFailure : public KeyreqTpm, public ::testing::WithParamInterface<failure_case> {};

TEST_P(KeyreqTpmFailure, PrintsItsLineAndLeavesTheFiles)
{
    const failure_case &c = GetParam();
    scratch_dir dir, empty_modules;
    ASSERT_EQ(keyreq_t(dir.path(), {"CN=earlier.example"}).status, 0);
    const std::vector<std::string> before = snapshot(dir.path());

    run_options options = with_tpm;
    if (c.what == breakage::no_tpm_listening) {
        int port = free_port_pair();
        ASSERT_NE(port, 0);
        options.env = {"TPM2OPENSSL_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(port)};
    } else if (c.what == breakage::provider_absent) {
        options.env.push_back("OPENSSL_MODULES=" + empty_modules.path());
    } else {
        run_options tools = tpm.tools_options();
        std::string changeauth = find_on_path("tpm2_changeauth");
        ASSERT_FALSE(changeauth.empty()) << "tpm2-tools missing (scripts/lib/setup.sh installs it)";
        run_result set = run_program(changeauth, {"-c", "owner", "owner-secret"}, tools);
        ASSERT_EQ(set.status, 0) << set.err;
    }

    run_result r = keyreq_t(dir.path(), {"CN=dev.example", "pw"}, options);
    EXPECT_EQ(r.status, 255);
    const std::string start = line_start(c.format);
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_GT(r.out.size(), start.size() + 1) << "no reason after the dash";
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "not one line: " << r.out;
    EXPECT_EQ(snapshot(dir.path()), before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Breakages, KeyreqTpmFailure,
    ::testing::Values(
        failure_case{"no_tpm_listening", breakage::no_tpm_listening, KEYREQ_TPM_NOT_AVAILABLE},
        failure_case{"provider_absent", breakage::provider_absent, KEYREQ_TPM_NOT_AVAILABLE},
        failure_case{"owner_password", breakage::owner_password, KEYREQ_TPM_KEY_REFUSED}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

#if OPENSSL_VERSION_NUMBER < 0x30000000L
// Without providers there is no TPM to reach: -t fails with its line before
// anything on disk changes, whatever the environment says.
TEST(KeyreqTpmWithoutProviders, FailsWithItsLineAndTouchesNothing)
{
    scratch_dir dir;
    ASSERT_EQ(keyreq({dir.path(), "CN=earlier.example"}).status, 0);
    const std::vector<std::string> before = snapshot(dir.path());
    run_options options;
    options.env = {"TPM2OPENSSL_TCTI=swtpm:host=127.0.0.1,port=2321"};
    run_result r = keyreq({"-t", dir.path(), "CN=dev.example", "pw"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_TPM_NOT_AVAILABLE, "libcrypto 1.1 has no providers"));
    EXPECT_EQ(snapshot(dir.path()), before);
}
#endif

// --- in company, and killed ---------------------------------------------------

// The bounds of the TPM's steps, as the fault shim logged the run's alarms:
// each one set is cancelled before the next is set, the last before the
// lock, and none is set once the lock is taken; a bound left running would
// end a slow write later with the TPM's line.
void expect_bounds_ended_before_lock(const std::string &log)
{
    SCOPED_TRACE("step log:\n" + (file_exists(log) ? read_file(log) : std::string("(none)")));
    const std::vector<file_step> steps = read_step_log(log);
    bool locked = false, bound_running = false;
    int bounds = 0;
    for (const file_step &step : steps) {
        if (step.kind == "lock")
            locked = true;
        if (step.kind != "alarm")
            continue;
        const bool sets = step.words.at(0) != "0";
        EXPECT_FALSE(locked) << "an alarm after the lock";
        EXPECT_NE(sets, bound_running)
            << (sets ? "a bound set over another one" : "a cancel with no bound running");
        bound_running = sets;
        bounds += sets;
    }
    EXPECT_TRUE(locked) << "no lock in the log";
    EXPECT_GT(bounds, 0) << "no TPM step was bounded";
    EXPECT_FALSE(bound_running) << "the last bound was not cancelled";
}

// keyreq -t does all its TPM work (the key, the request's signature and its
// check) and lets the TPM go before it takes the directory's lock, so that a
// run waiting at the lock needs the TPM no more.  The run is held at the
// lock: no object of its is left in the TPM by then, and every step's bound
// has ended.  Its TPM is ended there,
// and the run let go: it must still write its whole pair.
TEST_F(KeyreqTpm, TheTpmsWorkIsDoneBeforeTheLockIsTaken)
{
    scratch_dir dir, hold, logs;
    run_options options = with_tpm;
    options.preload = FAULT_SHIM_PATH;
    options.env.insert(options.env.end(), {"HOLD_FUNC=flock", "HOLD_DIR=" + hold.path(),
                                           "STEP_LOG=" + (logs / "steps")});
    running_program run = start_program(KEYREQ_PATH, {"-t", dir.path(), "CN=dev.example"}, options);
    ASSERT_TRUE(wait_until_held(run, hold / "held")) << "the run did not reach the lock";
    EXPECT_TRUE(dir_entries(dir.path()).empty()) << "the run wrote before it had the lock";
    // A bare swtpm keeps a client's objects until the client flushes them,
    // as the provider does when it lets the TPM go.
    run_options tools = tpm.tools_options();
    tools.timeout_seconds = 60;
    run_result handles = run_program(find_on_path("tpm2_getcap"), {"handles-transient"}, tools);
    EXPECT_EQ(handles.status, 0) << handles.err;
    EXPECT_EQ(handles.out, "") << "objects of the run left in the TPM at the lock";
    tpm.end();
    write_file(hold / "release", "");
    run_result r = finish_program(run);

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / key_name).rfind(tss2_label, 0), 0u);
    request_info req = read_request(dir / req_name, "");
    ASSERT_TRUE(req.loaded);
    EXPECT_TRUE(req.verifies);
    expect_bounds_ended_before_lock(logs / "steps");
}

// Two runs at once on one directory: the lock keeps their files apart.  Each
// has a TPM of its own, as the kernel's resource manager gives each process
// room of its own in one TPM; a bare TPM (/dev/tpm0, a swtpm) has object
// slots for one run at a time.  Run A is held with its key in place and its
// request still to write; run B makes its key meanwhile and waits at the
// lock.  Once A ends, B is held with its key in its temporary, so that what A
// left can be read; then B ends, leaving its own pair.
TEST_F(KeyreqTpm, TwoRunsAtOnceTheSecondWaitsAtTheLock)
{
    software_tpm other;
    ASSERT_TRUE(other.ok()) << other.why_not();
    scratch_dir dir, hold_a, hold_b;
    run_options a_options = with_tpm;
    a_options.preload = FAULT_SHIM_PATH;
    a_options.env.insert(a_options.env.end(),
                         {"HOLD_FUNC=PEM_write_bio_X509_REQ", "HOLD_DIR=" + hold_a.path()});
    running_program a =
        start_program(KEYREQ_PATH, {"-t", dir.path(), "CN=run-a.example"}, a_options);
    ASSERT_TRUE(wait_until_held(a, hold_a / "held")) << "run A was not held";
    const std::vector<std::string> while_a_held = snapshot(dir.path());

    run_options b_options;
    b_options.preload = FAULT_SHIM_PATH;
    b_options.env = {other.provider_env(), "HOLD_FUNC=renameat", "HOLD_DIR=" + hold_b.path()};
    running_program b =
        start_program(KEYREQ_PATH, {"-t", dir.path(), "CN=run-b.example"}, b_options);
    ::testing::AssertionResult b_waited =
        wait_until_waiting_for_lock(b, dir.path(), hold_b / "held");
    const std::vector<std::string> while_b_waited = snapshot(dir.path());
    write_file(hold_a / "release", "");
    run_result ra = finish_program(a);
    ASSERT_TRUE(b_waited) << "run B did not wait for run A's lock";
    EXPECT_EQ(while_b_waited, while_a_held) << "run B touched the directory while run A held it";
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(ra.out, "");

    // What A left: its pair, working with its TPM, and beside it only B's key
    // in its temporary.
    ::testing::AssertionResult b_held = wait_until_held(b, hold_b / "held");
    std::vector<std::string> names = dir_entries(dir.path());
    std::string why_not;
    bool a_pair_works =
        tpm_key_signs_for_request(dir / key_name, dir / req_name, tpm.tcti(), &why_not);
    request_info a_request = read_request(dir / req_name, dir / key_name);
    write_file(hold_b / "release", "");
    ASSERT_TRUE(b_held) << "run B did not go on once run A ended";
    run_result rb = finish_program(b);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].rfind("." + key_name + ".", 0), 0u) << names[0];
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{req_name, key_name}));
    EXPECT_TRUE(a_pair_works) << "run A's pair: " << why_not;
    EXPECT_EQ(a_request.alt_dns_names, std::vector<std::string>{"run-a.example"});

    // What B left: its own pair, working with its TPM.
    EXPECT_EQ(rb.status, 0) << rb.out;
    EXPECT_EQ(rb.out, "");
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
    EXPECT_TRUE(tpm_key_signs_for_request(dir / key_name, dir / req_name, other.tcti(), &why_not))
        << "run B's pair: " << why_not;
    EXPECT_EQ(read_request(dir / req_name, dir / key_name).alt_dns_names,
              std::vector<std::string>{"run-b.example"});
}

// Unsteered: pairs of runs started together, each ending wherever its key
// generation lets it.  The request names the run whose TPM the key works with.
TEST_F(KeyreqTpm, TwoRunsStartedTogetherLeaveOneMatchingPair)
{
    software_tpm other;
    ASSERT_TRUE(other.ok()) << other.why_not();
    run_options with_other;
    with_other.env = {other.provider_env()};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        scratch_dir dir;
        running_program a =
            start_program(KEYREQ_PATH, {"-t", dir.path(), "CN=run-a.example"}, with_tpm);
        running_program b =
            start_program(KEYREQ_PATH, {"-t", dir.path(), "CN=run-b.example"}, with_other);
        run_result ra = finish_program(a);
        run_result rb = finish_program(b);
        EXPECT_EQ(ra.status, 0) << ra.out;
        EXPECT_EQ(rb.status, 0) << rb.out;
        EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
        std::vector<std::string> names = read_request(dir / req_name, dir / key_name).alt_dns_names;
        ASSERT_EQ(names.size(), 1u);
        const software_tpm &maker = names[0] == "run-a.example" ? tpm : other;
        std::string why_not;
        EXPECT_TRUE(
            tpm_key_signs_for_request(dir / key_name, dir / req_name, maker.tcti(), &why_not))
            << names[0] << ": " << why_not;
    }
}

// Where a -t run is killed: with the wrapped key in its temporary, and with
// the key in place and the request's temporary open.
struct kill_point {
    const char *label;
    const char *func;
    int nth;
};

void PrintTo(const kill_point &p, std::ostream *os)
{
    *os << p.label;
}

class KeyreqTpmKilled : public KeyreqTpm, public ::testing::WithParamInterface<kill_point> {};

TEST_P(KeyreqTpmKilled, NextRunRemovesWhatItLeft)
{
    const kill_point &point = GetParam();
    scratch_dir dir, hold;
    run_options options = with_tpm;
    options.preload = FAULT_SHIM_PATH;
    options.env.insert(options.env.end(),
                       {std::string("HOLD_FUNC=") + point.func,
                        "HOLD_NTH=" + std::to_string(point.nth), "HOLD_DIR=" + hold.path()});
    running_program run =
        start_program(KEYREQ_PATH, {"-t", dir.path(), "CN=killed.example"}, options);
    ASSERT_TRUE(wait_until_held(run, hold / "held")) << "the run did not reach " << point.label;
    kill(run.pid, SIGKILL);
    EXPECT_EQ(finish_program(run).status, -SIGKILL);
    std::string why_not;
    ASSERT_TRUE(tpm.flush_transient(&why_not)) << why_not;
    std::string found;
    EXPECT_TRUE(no_clear_private_key(dir.path(), &found)) << "a clear private key in " << found;
    EXPECT_GT(dir_entries(dir.path()).size(), 0u) << "the killed run left nothing to remove";

    run_result next = keyreq_t(dir.path(), {"CN=next.example"});
    EXPECT_EQ(next.status, 0) << next.out;
    expect_tpm_pair(dir);
    EXPECT_EQ(read_request(dir / req_name, dir / key_name).alt_dns_names,
              std::vector<std::string>{"next.example"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    At, KeyreqTpmKilled,
    ::testing::Values(
        kill_point{"key_in_its_temporary", "fsync", 1},
        kill_point{"request_temporary_open", "PEM_write_bio_X509_REQ", 1}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

} // namespace
