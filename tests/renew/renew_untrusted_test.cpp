// What reaches a run from outside the program: its state file, the clock
// it was written under, the key directory's leftovers, the host name, the
// signals that stop it.  Each gives a sound outcome and its line, never a
// crash or a hang.
#include <fcntl.h>
#include <sys/file.h>

#include <ostream>

#include "renewal_fixture.h"

namespace {

const long long cap = 3600; // RENEW_BACKOFF_CAP in these tests

// renew.state: its failures and the seconds to the next attempt from now.
struct backoff_seen {
    long long failures = 0;
    long long wait = 0;
};

backoff_seen read_state(const std::string &path)
{
    backoff_seen seen;
    long long next = 0;
    if (sscanf(contents(path).c_str(), "failures=%lld next=%lld", &seen.failures, &next) == 2)
        seen.wait = next - static_cast<long long>(time(nullptr));
    return seen;
}

enum class state_file { text, fifo, folder };

struct state_case {
    const char *name;
    std::string text; // NOW stands for the time of the run, in seconds
    long long now_offset;
    state_file kind;
    bool ca_up;
    int status;
    long long failures_after; // 0: no state file after the run
};

void PrintTo(const state_case &c, std::ostream *os)
{
    *os << c.name;
}

class state_read : public renewal, public ::testing::WithParamInterface<state_case> {};

// The state file is read as outside input: only a whole line as the
// program writes it counts, and no wait outlasts the cap from now.
TEST_P(state_read, gives_a_sound_outcome)
{
    const state_case &c = GetParam();
    enrol_linked();
    if (HasFatalFailure())
        return;
    if (!c.ca_up)
        settings(send_to_nobody());
    set("RENEW_BACKOFF_CAP", std::to_string(cap));
    long long next = static_cast<long long>(time(nullptr)) + c.now_offset;
    std::string state = dir + "/renew.state";
    std::string text = c.text;
    replace_all(text, "NOW", std::to_string(next));
    if (c.kind == state_file::fifo)
        ASSERT_EQ(mkfifo(state.c_str(), 0644), 0);
    else if (c.kind == state_file::folder)
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    else
        write_file(state, text);
    pair_seen before = in_service();

    run_options bounded;
    bounded.timeout_seconds = 120;
    run_result r = renew(bounded);
    if (c.status == RENEW_BACKING_OFF) {
        EXPECT_EQ(r.out, "Certificate RENEW: waiting after 2 failures, next attempt after " +
                             utc_date(next) + "\n");
    } else {
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status != RENEW_SWITCHED) {
        EXPECT_EQ(in_service(), before);
    }
    if (c.kind != state_file::text)
        return;
    backoff_seen after = read_state(state);
    EXPECT_EQ(after.failures, c.failures_after) << contents(state);
    if (c.failures_after > 0) {
        EXPECT_LE(after.wait, cap);
    }
}

INSTANTIATE_TEST_SUITE_P(
    files, state_read,
    ::testing::Values(
        state_case{"a_wait_within_the_cap", "failures=2 next=NOW\n", 1800, state_file::text, true,
                   RENEW_BACKING_OFF, 2},
        // One failure under a clock 100 days ahead, the clock right now.
        state_case{"written_under_a_clock_that_ran_ahead", "failures=1 next=NOW\n", 100LL * 86400,
                   state_file::text, true, RENEW_SWITCHED, 0},
        state_case{"next_at_the_end_of_time", "failures=1 next=9223372036854775807\n", 0,
                   state_file::text, true, RENEW_SWITCHED, 0},
        state_case{"failures_beyond_any_count", "failures=9223372036854775807 next=NOW\n", 1800,
                   state_file::text, true, RENEW_SWITCHED, 0},
        state_case{"negative_failures", "failures=-5 next=NOW\n", 1800, state_file::text, false,
                   RENEW_UNREACHABLE, 1},
        state_case{"the_most_failures_counted", "failures=2147483647 next=0\n", 0, state_file::text,
                   false, RENEW_UNREACHABLE, 2147483647},
        state_case{"torn", "failures=2 next=", 0, state_file::text, true, RENEW_SWITCHED, 0},
        state_case{"garbage", std::string("\x01\xff\x00 failures=3\n", 15), 0, state_file::text,
                   false, RENEW_UNREACHABLE, 1},
        state_case{"a_fifo", "", 0, state_file::fifo, true, RENEW_SWITCHED, 0},
        state_case{"a_folder", "", 0, state_file::folder, true, RENEW_SWITCHED, 0}),
    [](const ::testing::TestParamInfo<state_case> &info) { return std::string(info.param.name); });

// What a run cut between its switch and the emptying of the pending folder
// leaves: a copy of the key in service as the pending key, with a request
// for it, and the earlier pair's folder.  The next run that renews makes a
// new key; one that finds the certificate VALID tidies up.
TEST_F(renewal, a_pending_copy_of_the_key_in_service_is_never_certified_again)
{
    for (bool due : {true, false}) {
        SCOPED_TRACE(due ? "due" : "valid");
        enrol_linked();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(renew().status, RENEW_SWITCHED);
        pair_seen cut = in_service();
        // The earlier pair's folder stays, as after a cut before its removal.
        ASSERT_EQ(mkdir((dir + "/pair-1").c_str(), 0700), 0);
        write_file(dir + "/pending/drav-private.key", cut.key);
        run_options host;
        host.host_program = true;
        ASSERT_EQ(run_program("/usr/bin/openssl",
                              {"req", "-new", "-key", dir + "/pending/drav-private.key", "-subj",
                               "/CN=dev-0001.example.net", "-out", dir + "/pending/drav-csr.req"},
                              host)
                      .status,
                  0);
        if (due) {
            due_at_next_run();
            run_result r = renew();
            EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
            EXPECT_NE(in_service().key, cut.key) << "the key in service was certified again";
        } else {
            settings("/bin/false", 24);
            EXPECT_EQ(renew().out, line(RENEW_VALID));
            EXPECT_EQ(in_service(), cut);
        }
        EXPECT_TRUE(in_service().together());
        EXPECT_EQ(dir_entries(dir + "/pending"), std::vector<std::string>{});
        EXPECT_FALSE(file_exists(dir + "/pair-1")) << "the earlier pair was kept";
        start_over();
    }
}

// A run of keyreq cut between its two renames leaves a new key beside the
// earlier request: that pair no longer matches, and a new one is made, so
// that the certificate asked for is for the key that goes into service.
TEST_F(renewal, a_pending_key_that_its_request_is_not_for_is_made_anew)
{
    in_each_layout([&](bool, const pair_seen &before) {
        make_pending();
        if (HasFatalFailure())
            return;
        openssl_request(work / "stray", "rsa:2048", "/CN=stray");
        std::string stray = read_file(work / "stray.key");
        write_file(dir + "/pending/drav-private.key", stray);
        run_result r = renew();
        EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
        EXPECT_TRUE(in_service().together());
        EXPECT_NE(in_service().key, stray);
        EXPECT_NE(in_service().key, before.key);
    });
}

// "pending" is the program's own folder: a link in its place (to a folder
// outside the key directory) is replaced, so that keys stay inside and
// each renewal rotates the key.
TEST_F(renewal, a_link_at_pending_is_replaced_by_a_folder)
{
    in_each_layout([&](bool, const pair_seen &before) {
        std::string elsewhere = work / "elsewhere";
        mkdir(elsewhere.c_str(), 0700);
        run_options host;
        host.host_program = true;
        run_program("/bin/rm", {"-rf", dir + "/pending"}, host);
        ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/pending").c_str()), 0);
        run_result r = renew();
        EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
        pair_seen first = in_service();
        EXPECT_NE(first.key, before.key);
        due_at_next_run();
        EXPECT_EQ(renew().status, RENEW_SWITCHED);
        EXPECT_NE(in_service().key, first.key) << "the key did not rotate";
        struct stat st;
        ASSERT_EQ(lstat((dir + "/pending").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(dir_entries(elsewhere), std::vector<std::string>{});
        run_program("/bin/rm", {"-rf", elsewhere}, host);
    });
}

// A temporary name of the switch left as a folder (by hand, by a tool) is
// removed, not a switch that fails on every run after asking the CA.
TEST_F(renewal, a_folder_at_the_switchs_temporary_name_is_removed)
{
    enrol_linked();
    ASSERT_EQ(mkdir((dir + "/.current.new").c_str(), 0700), 0);
    write_file(dir + "/.current.new/left", "x");
    due_at_next_run();
    run_result r = renew();
    EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
    EXPECT_EQ(r.status, RENEW_SWITCHED);
    EXPECT_FALSE(file_exists(dir + "/.current.new"));
}

struct cannot_run_case {
    const char *name;
    const char *mode; // the send command's file: "" none, else its mode in octal
    const char *error;
};

void PrintTo(const cannot_run_case &c, std::ostream *os)
{
    *os << c.name;
}

class send_cannot_run : public renewal, public ::testing::WithParamInterface<cannot_run_case> {};

// A send command that cannot be started is the device's own fault, not the
// CA's: its line, status 17, and no back-off.
TEST_P(send_cannot_run, is_a_local_fault)
{
    const cannot_run_case &c = GetParam();
    std::string send = work / "send";
    if (*c.mode) {
        write_file(send, "#!/bin/sh\nexit 0\n");
        chmod(send.c_str(), static_cast<mode_t>(std::stoi(c.mode, nullptr, 8)));
    }
    settings(send);
    run_result r = renew();
    EXPECT_EQ(r.out, "Certificate missing: cannot run " + send + ": " + c.error + "\n");
    EXPECT_EQ(r.status, RENEW_LOCAL);
    EXPECT_FALSE(file_exists(dir + "/renew.state"));
}

INSTANTIATE_TEST_SUITE_P(
    commands, send_cannot_run,
    ::testing::Values(cannot_run_case{"missing", "", "No such file or directory"},
                      cannot_run_case{"not_executable", "644", "Permission denied"}),
    [](const ::testing::TestParamInfo<cannot_run_case> &info) {
        return std::string(info.param.name);
    });

struct host_case {
    const char *name;
    const char *host;
    int status;
    std::string line;
};

void PrintTo(const host_case &c, std::ostream *os)
{
    *os << c.name;
}

class host_name : public renewal, public ::testing::WithParamInterface<host_case> {};

// %h takes the host name, which DHCP may set: it may add nothing to the
// subject but itself.  Each run in a UTS namespace of its own, so that
// the machine's host name is never touched.
TEST_P(host_name, is_taken_only_as_a_dns_name)
{
    const host_case &c = GetParam();
    if (running_under_emulator())
        GTEST_SKIP() << "the namespace's shell starts the program directly";
    run_options host;
    host.host_program = true;
    if (run_program("/usr/bin/unshare", {"--uts", "/bin/true"}, host).status != 0)
        GTEST_SKIP() << "no UTS namespace here (unshare needs root or user namespaces)";
    set("RENEW_SUBJECT", "C=DE,O=Acme Devices,CN=%h");
    run_result r = run_program("/usr/bin/unshare",
                               {"--uts", "/bin/sh", "-c",
                                "printf %s \"$0\" > /proc/sys/kernel/hostname && exec \"$@\"",
                                c.host, DEVCRED_RENEW_PATH, "-f", work / "settings"},
                               host);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.status, c.status);
    if (c.status != RENEW_SWITCHED) {
        EXPECT_FALSE(file_exists(dir + "/pending/drav-csr.req"));
        return;
    }
    run_result subject = run_program(
        "/usr/bin/openssl",
        {"x509", "-in", dir + "/device.pem", "-noout", "-subject", "-nameopt", "RFC2253"}, host);
    EXPECT_EQ(subject.out, "subject=CN=" + std::string(c.host) + ",O=Acme Devices,C=DE\n");
}

INSTANTIATE_TEST_SUITE_P(
    names, host_name,
    ::testing::Values(host_case{"a_dns_name", "dev-0001.example.net", RENEW_SWITCHED,
                                line(RENEW_DONE, "missing")},
                      host_case{"with_a_field_of_its_own", "dev-1,CN=victim.example.net",
                                RENEW_NO_KEY,
                                line(RENEW_KEY_FAILED, "missing", RENEW_BAD_HOST_NAME)}),
    [](const ::testing::TestParamInfo<host_case> &info) { return std::string(info.param.name); });

enum class stop_at { send, spread, lock };

struct stop_case {
    const char *name;
    int signal;
    stop_at where;
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class stopped : public renewal, public ::testing::WithParamInterface<stop_case> {
protected:
    // Whether /proc/locks shows pid waiting for a flock.
    static bool waiting_for_lock(pid_t pid)
    {
        std::string locks = contents("/proc/locks");
        std::string waiter = " " + std::to_string(pid) + " ";
        for (size_t at = 0, end; at < locks.size(); at = end + 1) {
            end = locks.find('\n', at);
            end = end == std::string::npos ? locks.size() : end;
            std::string entry = locks.substr(at, end - at);
            if (entry.find("->") != std::string::npos && entry.find("FLOCK") != std::string::npos &&
                entry.find(waiter) != std::string::npos)
                return true;
        }
        return false;
    }

    // Waits up to a minute for ready().
    template <typename F> static bool wait_for(F ready)
    {
        for (int i = 0; i < 6000; ++i) {
            if (ready())
                return true;
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        return false;
    }
};

// A stop signal (systemd's stop, Ctrl-C, a hang-up) while the run waits:
// what it started is ended with its group, the line says so, and the run
// ends by the signal.  Nothing of the pair in service changed.
TEST_P(stopped, ends_its_group_and_says_so)
{
    const stop_case &c = GetParam();
    std::string mark = work / "send-started";
    write_script(bin + "/send", "sleep 600 & echo $! > '" + mark + ".new'; mv '" + mark +
                                    ".new' '" + mark + "'; wait\n");
    settings(bin + "/send", 720, 300);
    if (c.where == stop_at::spread)
        set("RENEW_SPREAD", "2000000000");
    int held = -1;
    if (c.where == stop_at::lock) {
        held = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    std::vector<pid_t> before = children();
    running_program program = start_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    bool reached = c.where == stop_at::send ? wait_for([&] { return file_exists(mark); })
                   : c.where == stop_at::lock
                       ? wait_for([&] { return waiting_for_lock(program.pid); })
                       : wait_for([&] { return file_exists(dir + "/pending/drav-csr.req"); });
    EXPECT_TRUE(reached) << "the run never reached the wait";
    kill(program.pid, c.signal);
    run_result r = finish_program(program);
    if (held >= 0)
        close(held);
    const char *name = c.signal == SIGTERM ? "SIGTERM" : c.signal == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_EQ(r.out, line(RENEW_STOPPED, c.where == stop_at::lock ? "unknown" : "missing", name));
    EXPECT_EQ(r.status, -c.signal);
    EXPECT_EQ(r.err, "");
    expect_nothing_left(before);
    EXPECT_TRUE(in_service().empty());
    if (c.where == stop_at::spread) {
        EXPECT_FALSE(file_exists(mark)) << "the send command ran before the spread had passed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    signals, stopped,
    ::testing::Values(stop_case{"term_during_the_send", SIGTERM, stop_at::send},
                      stop_case{"int_during_the_send", SIGINT, stop_at::send},
                      stop_case{"hup_during_the_spread", SIGHUP, stop_at::spread},
                      stop_case{"term_waiting_for_the_lock", SIGTERM, stop_at::lock}),
    [](const ::testing::TestParamInfo<stop_case> &info) { return std::string(info.param.name); });

} // namespace

namespace {

struct spread_case {
    const char *name;
    unsigned int draw; // what the program's getrandom() gives
    long spread;       // RENEW_SPREAD
    long at_least;     // seconds the run must wait: draw % (spread + 1)
};

void PrintTo(const spread_case &c, std::ostream *os)
{
    *os << c.name;
}

class spread : public renewal, public ::testing::WithParamInterface<spread_case> {};

// The delay before the CA is asked is the draw taken over 0 to RENEW_SPREAD
// seconds, both ends included: a run that waits less than its draw, or the
// whole spread whatever the draw, is caught (the second never ends).
TEST_P(spread, is_the_draw_within_its_bounds)
{
    const spread_case &c = GetParam();
    if (running_under_emulator())
        GTEST_SKIP() << "the shim picks devcred-renew by its file, and the emulator runs it";
    set("RENEW_SPREAD", std::to_string(c.spread));
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {"RANDOM_VALUE=" + std::to_string(c.draw), "FAULT_PROGRAM=devcred-renew"};
    options.timeout_seconds = 120;
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    run_result r = renew(options);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_EQ(r.out, line(RENEW_DONE, "missing"));
    EXPECT_GE(end.tv_sec - start.tv_sec + (end.tv_nsec >= start.tv_nsec ? 0 : -1), c.at_least);
}

INSTANTIATE_TEST_SUITE_P(
    draws, spread,
    ::testing::Values(spread_case{"none", 0, 2000000000, 0},
                      spread_case{"one_past_the_spread_is_none", 2000000001, 2000000000, 0},
                      spread_case{"within", 2, 2000000000, 2},
                      spread_case{"the_spread_itself", 3, 3, 3},
                      spread_case{"one_past_a_short_spread", 4, 3, 0}),
    [](const ::testing::TestParamInfo<spread_case> &info) { return std::string(info.param.name); });

} // namespace
