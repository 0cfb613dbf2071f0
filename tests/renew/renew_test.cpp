// devcred-renew as a device runs it: the real program, keyreq and idstat,
// against a real cfssl server on 127.0.0.1, with the shipped send command.
// Every outcome's line and status, and the pair in service after each: on
// every failure the one that was there before, byte for byte.
#include <ostream>

#include "renewal_fixture.h"
#include "software_tpm.h"

namespace {

TEST_F(renewal, first_enrolment_puts_a_pair_into_service)
{
    run_result r = renew();
    EXPECT_EQ(r.out, line(RENEW_DONE, "missing"));
    EXPECT_EQ(r.status, RENEW_SWITCHED);
    pair_seen pair = in_service();
    EXPECT_TRUE(pair.together());
    EXPECT_EQ(dir_entries(dir),
              (std::vector<std::string>{"current", "device.pem", "drav-private.key", "pair-1",
                                        "pending"}));
    EXPECT_EQ(dir_entries(dir + "/pending"), std::vector<std::string>{});
    // The pair's folder is no more reachable than the key directory.
    struct stat st;
    ASSERT_EQ(stat((dir + "/pair-1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((dir + "/pair-1/drav-private.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // idstat reads the names the check and TLS clients read.
    run_result word = run_program(IDSTAT_PATH, {"-c", "24", dir + "/device.pem"});
    EXPECT_EQ(word.out, "VALID\n");
}

TEST_F(renewal, a_valid_certificate_is_left_alone)
{
    enrol_linked();
    pair_seen before = in_service();
    settings("/bin/false", 24); // never run: the certificate has days left
    run_result r = renew();
    EXPECT_EQ(r.out, line(RENEW_VALID));
    EXPECT_EQ(r.status, RENEW_NOTHING_TO_DO);
    EXPECT_EQ(in_service(), before);
}

// Today's flat layout moves to the links on its first renewal, and its key
// goes once the new pair is in service.
TEST_F(renewal, a_flat_pair_is_renewed_and_moved_to_the_links)
{
    enrol_flat();
    pair_seen before = in_service();
    run_result r = renew();
    EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
    EXPECT_EQ(r.status, RENEW_SWITCHED);
    pair_seen after = in_service();
    EXPECT_TRUE(after.together());
    EXPECT_NE(after.key, before.key);
    char target[64] = "";
    ASSERT_GT(readlink((dir + "/drav-private.key").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "current/drav-private.key");
    // One pair folder: the flat pair's copy went after the switch.
    EXPECT_EQ(dir_entries(dir),
              (std::vector<std::string>{"current", "device.pem", "drav-private.key", "pair-2",
                                        "pending"}));
    // A second renewal switches again, from the links.
    due_at_next_run();
    run_result again = renew();
    EXPECT_EQ(again.status, RENEW_SWITCHED) << again.out;
    EXPECT_TRUE(in_service().together());
    EXPECT_NE(in_service().key, after.key);
}

// A renewal is authenticated by the pair in service alone: with the
// enrolment server down and no HMAC key, the renewal server, which demands a
// client certificate from the CA, issues the new pair's certificate.
TEST_F(renewal, renews_under_mutual_tls_with_the_pair_in_service)
{
    in_each_layout([&](bool, const pair_seen &before) {
        settings(send_cfssl("https://127.0.0.1:" + std::to_string(free_port()), "/dev/null"));
        run_result r = renew();
        EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
        EXPECT_EQ(r.status, RENEW_SWITCHED);
        EXPECT_TRUE(in_service().together());
        EXPECT_NE(in_service().key, before.key);
    });
}

// A device whose certificate the renewal server's CA did not issue is
// turned away in the handshake: the CA's refusal, and the pair unchanged.
TEST_F(renewal, a_certificate_the_renewal_server_does_not_trust_is_refused)
{
    run_options host;
    host.host_program = true;
    mkdir((work / "flat").c_str(), 0700);
    ASSERT_EQ(run_program(KEYREQ_PATH, {work / "flat", "CN=dev-0002.example.net"}).status, 0);
    write_file(work / "client.ext", "extendedKeyUsage=clientAuth\n");
    run_result issued =
        run_program("/usr/bin/openssl",
                    {"x509", "-req", "-in", work / "flat/drav-csr.req", "-CA",
                     work / "other-ca.pem", "-CAkey", work / "other-ca-key.pem", "-set_serial", "7",
                     "-days", "2", "-extfile", work / "client.ext", "-out", dir + "/device.pem"},
                    host);
    ASSERT_EQ(issued.status, 0) << issued.err;
    write_file(dir + "/drav-private.key", read_file(work / "flat/drav-private.key"));
    chmod((dir + "/drav-private.key").c_str(), 0600);
    pair_seen before = in_service();
    ASSERT_TRUE(before.together());
    run_result r = renew();
    // The alert that cfssl's Go sends: "bad certificate" from Debian 11's
    // and 12's, "unknown ca" from Debian 13's.
    const std::vector<std::string> refused{
        line(RENEW_CA_REFUSED, "RENEW", "TLS alert: bad certificate"),
        line(RENEW_CA_REFUSED, "RENEW", "TLS alert: unknown ca")};
    EXPECT_NE(std::find(refused.begin(), refused.end(), r.out), refused.end()) << r.out;
    EXPECT_EQ(r.status, RENEW_REFUSED);
    EXPECT_EQ(in_service(), before);
}

// The key in a TPM (keyreq -t, a real swtpm): enrolled with the HMAC key,
// then renewed with curl presenting the TPM key under mutual TLS through
// the openssl.cnf that the docs give for it, with the enrolment server down.
TEST_F(renewal, the_tpm_key_renews_under_mutual_tls)
{
    std::string why_not;
    if (!libcrypto_has_providers(&why_not))
        GTEST_SKIP() << why_not;
    software_tpm tpm;
    ASSERT_TRUE(tpm.ok()) << tpm.why_not();
    run_options with_tpm;
    with_tpm.env = {tpm.provider_env()};
    // keyreq -t behind the emulator takes seconds per TPM call.
    const int bound = 120;
    std::string cnf = client_cnf_of(tpm, &why_not);
    ASSERT_NE(cnf, "") << why_not;
    const std::string tpm_cnf = " -o " + cnf;
    settings(send_cfssl() + " -p due" + tpm_cnf, 720, bound, "RENEW_TPM=yes\n");
    run_result first = renew(with_tpm);
    ASSERT_EQ(first.status, RENEW_SWITCHED) << first.out;
    pair_seen before = in_service();
    ASSERT_EQ(before.key.rfind("-----BEGIN TSS2 PRIVATE KEY-----", 0), 0u) << before.key;

    settings(send_cfssl("https://127.0.0.1:" + std::to_string(free_port()), "/dev/null") + tpm_cnf,
             720, bound, "RENEW_TPM=yes\n");
    run_result r = renew(with_tpm);
    EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
    EXPECT_EQ(r.status, RENEW_SWITCHED);
    pair_seen after = in_service();
    EXPECT_NE(after.key, before.key);
    expect_tpm_pair_in_service(with_tpm);
}

// The shipped send command on a BusyBox device: BusyBox's shell and applets,
// and curl, nothing else on PATH.
TEST_F(renewal, the_send_command_runs_with_busybox_alone)
{
    std::string busybox = find_on_path("busybox");
    ASSERT_FALSE(busybox.empty()) << "busybox is not on PATH (scripts/lib/setup.sh installs it)";
    std::string applets = work / "busybox";
    mkdir(applets.c_str(), 0755);
    // Those of the applets that this BusyBox has: Debian 11's has no base64.
    run_options host;
    host.host_program = true;
    std::string list = "\n" + run_program(busybox, {"--list"}, host).out;
    for (const char *applet : {"sh", "awk", "sed", "tr", "cut", "base64", "uuencode", "sha256sum",
                               "mktemp", "rm", "head", "cat"})
        if (list.find(std::string("\n") + applet + "\n") != std::string::npos) {
            ASSERT_EQ(symlink(busybox.c_str(), (applets + "/" + applet).c_str()), 0);
        }
    ASSERT_EQ(symlink("/usr/bin/curl", (applets + "/curl").c_str()), 0);
    settings(applets + "/sh " + send_cfssl() + " -p due");
    run_options options;
    options.env = {"PATH=" + applets};
    run_result r = renew(options);
    EXPECT_EQ(r.out, line(RENEW_DONE, "missing"));
    EXPECT_EQ(r.status, RENEW_SWITCHED);
    EXPECT_TRUE(in_service().together());
    // And the renewal, under mutual TLS.
    settings(applets + "/sh " + send_cfssl());
    run_result again = renew(options);
    EXPECT_EQ(again.out, line(RENEW_DONE, "RENEW"));
    EXPECT_EQ(again.status, RENEW_SWITCHED);
    EXPECT_TRUE(in_service().together());
}

// A request kept from a run that did not reach the CA is sent again, with
// its key: the pair that goes into service is that key's.
TEST_F(renewal, a_kept_request_is_sent_again_with_its_key)
{
    settings(send_to_nobody());
    run_result down = renew();
    ASSERT_EQ(down.status, RENEW_UNREACHABLE) << down.out;
    std::string pending_key = read_file(dir + "/pending/drav-private.key");
    settings();
    run_result r = renew();
    EXPECT_EQ(r.status, RENEW_SWITCHED) << r.out;
    EXPECT_EQ(in_service().key, pending_key);
    EXPECT_TRUE(in_service().together());
}

struct hang_case {
    const char *program; // the program held, as the shim picks it
    const char *call;    // where it is held
    bool enrolled;       // a pair is in service before the run
    int status;
    std::string line;
};

void PrintTo(const hang_case &c, std::ostream *os)
{
    *os << c.program;
}

class hangs : public renewal, public ::testing::WithParamInterface<hang_case> {};

// Every program the run starts is bounded: one held inside (keyreq at its
// lock, idstat at the certificate it reads, as on a hung file system) is
// killed with its group, the run says so, and the pair in service stays.
TEST_P(hangs, and_is_ended)
{
    const hang_case &c = GetParam();
    if (running_under_emulator())
        GTEST_SKIP() << "the shim picks the program by its file, and the emulator runs it";
    if (c.enrolled) {
        enrol_linked();
        if (HasFatalFailure())
            return;
    }
    pair_seen before = in_service();
    scratch_dir hold;
    settings("", 720, 3);
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {std::string("HOLD_FUNC=") + c.call, "HOLD_DIR=" + hold.path(),
                   std::string("FAULT_PROGRAM=") + c.program};
    run_result r = renew(options);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(file_exists(hold / "held")) << c.program << " never reached " << c.call;
    EXPECT_EQ(in_service(), before);
}

INSTANTIATE_TEST_SUITE_P(
    programs, hangs,
    ::testing::Values(hang_case{"keyreq", "flock", false, RENEW_NO_KEY,
                                line(RENEW_KEY_FAILED, "missing", "keyreq did not end within 3 s")},
                      hang_case{"idstat", "BIO_new_file", true, RENEW_LOCAL,
                                line(RENEW_IDSTAT_FAILED, "did not end within 3 s")}),
    [](const ::testing::TestParamInfo<hang_case> &info) {
        return std::string(info.param.program);
    });

// A subject that keyreq refuses: its own line, carried over.
TEST_F(renewal, keyreqs_line_is_carried_over)
{
    std::string text = read_file(work / "settings");
    text.replace(text.find("RENEW_SUBJECT=C=DE"), 18, "RENEW_SUBJECT=XX=1,C=DE");
    write_file(work / "settings", text);
    run_result r = renew();
    EXPECT_EQ(r.out,
              line(RENEW_KEY_FAILED, "missing", "X509_NAME_add_entry_by_txt() failed for XX = 1"));
    EXPECT_EQ(r.status, RENEW_NO_KEY);
}

// After a failure the CA is not asked again until a wait that doubles with
// each failure, up to the cap; the state survives the runs, and a renewal
// that goes through clears it.  The draw takes nothing off the waits here
// (their random part has tests of its own).
TEST_F(renewal, failures_back_off_up_to_the_cap)
{
    if (running_under_emulator())
        GTEST_SKIP() << "the shim picks devcred-renew by its file, and the emulator runs it";
    run_options drawn;
    drawn.preload = FAULT_SHIM_PATH;
    drawn.env = {"RANDOM_VALUE=0", "FAULT_PROGRAM=devcred-renew"};
    auto renew = [&]() { return renewal::renew(drawn); };
    std::string down = send_to_nobody();
    // A cap that doubling overshoots (3600, then 7200): the clamp shows.
    const std::string backoff = "RENEW_BACKOFF_CAP=5400\n";
    write_script(bin + "/send", "exec " + down + " \"$@\"\n");
    auto with_cap = [&](const std::string &send) {
        settings(send, 720, 30, "");
        std::string text = read_file(work / "settings");
        text.replace(text.find("RENEW_BACKOFF_CAP=0\n"), 20, backoff);
        write_file(work / "settings", text);
    };
    auto state = [&]() {
        long failures = 0;
        long long next = 0;
        sscanf(contents(dir + "/renew.state").c_str(), "failures=%ld next=%lld", &failures, &next);
        return std::make_pair(failures, next - static_cast<long long>(time(nullptr)));
    };
    with_cap(bin + "/send");
    EXPECT_EQ(renew().status, RENEW_UNREACHABLE);
    EXPECT_EQ(state().first, 1);
    EXPECT_NEAR(state().second, 3600, 5);

    run_result waiting = renew();
    EXPECT_EQ(waiting.status, RENEW_BACKING_OFF);
    EXPECT_EQ(waiting.out.substr(0, 41), "Certificate missing: waiting after 1 fail");
    // The wait has passed: the next failures wait no longer than the cap.
    for (long failures : {2, 3}) {
        write_file(dir + "/renew.state", "failures=" + std::to_string(failures - 1) + " next=0\n");
        EXPECT_EQ(renew().status, RENEW_UNREACHABLE);
        EXPECT_EQ(state().first, failures);
        EXPECT_NEAR(state().second, 5400, 5);
    }
    write_file(dir + "/renew.state", "failures=3 next=0\n");
    with_cap("");
    EXPECT_EQ(renew().status, RENEW_SWITCHED);
    EXPECT_FALSE(file_exists(dir + "/renew.state"));
}

struct failure_case {
    const char *name;
    // The send command: a script body run with the request and the path to
    // write to as "$1" and "$2"; SEND stands for the shipped send command.
    std::string send;
    int status;
    std::string line;          // the expected line, or its start when it ends in "*"
    bool other_series = false; // the device trusts another CA
    int timeout = 30;          // RENEW_TIMEOUT
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string expected(const char *format, const char *what)
{
    return line(format, "RENEW", what);
}

class renewal_fails : public renewal, public ::testing::WithParamInterface<failure_case> {};

// Each failure leaves the pair in service as it was, and says which it was.
TEST_P(renewal_fails, and_leaves_the_pair_in_service)
{
    const failure_case &c = GetParam();
    in_each_layout([&](bool flat, const pair_seen &before) {
        std::string send = c.send;
        replace_all(send, "SEND", send_cfssl());
        replace_all(send, "URL", server().url());
        replace_all(send, "OTHER_CA", work / "other-ca.pem");
        replace_all(send, " CA ", " " + server().tls_ca() + " ");
        replace_all(send, "DOWN", "https://127.0.0.1:" + std::to_string(free_port()));
        write_script(bin + "/send", send);
        // The bound covers keyreq too, which behind the emulator takes seconds.
        int bound = c.timeout < 30 && running_under_emulator() ? 20 : c.timeout;
        settings(bin + "/send", 720, bound);
        if (c.other_series)
            write_file(work / "roots/ca-0", read_file(work / "other-ca.pem"));
        run_result r = renew();
        std::string want = c.line;
        replace_all(want, "BOUND", std::to_string(bound));
        replace_all(want, "SERIES", series());
        expect_line(r.out, want);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(in_service(), before);
        EXPECT_TRUE(in_service().together());
        // Every failure but "not yet" counts for the back-off.
        EXPECT_EQ(file_exists(dir + "/renew.state"), c.status != RENEW_PENDING);
        // The pending pair stays for the next run.
        EXPECT_TRUE(file_exists(dir + "/pending/drav-csr.req"));
        if (flat) {
            struct stat st;
            ASSERT_EQ(lstat((dir + "/device.pem").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the flat layout is kept until a switch";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    outcomes, renewal_fails,
    ::testing::Values(
        failure_case{"ca_down", "exec " SEND_CFSSL_PATH " -u DOWN -k /dev/null \"$@\"\n",
                     RENEW_UNREACHABLE, expected(RENEW_CA_DOWN, "curl: (7) *")},
        // A server whose TLS certificate does not chain to the CA file given.
        failure_case{"server_not_trusted",
                     "exec " SEND_CFSSL_PATH " -u URL -k /dev/null -c OTHER_CA \"$@\"\n",
                     RENEW_UNREACHABLE, expected(RENEW_CA_DOWN, "curl: (60) *")},
        failure_case{"ca_refuses_a_wrong_key",
                     "echo 0badc0de > \"$2.key\"; exec " SEND_CFSSL_PATH
                     " -u URL -k \"$2.key\" -c CA \"$@\"\n",
                     RENEW_REFUSED, expected(RENEW_CA_REFUSED, "HTTP 400: invalid token")},
        failure_case{"certificate_for_another_key",
                     "openssl req -new -newkey rsa:2048 -nodes -keyout \"$2.key\" -subj /CN=other "
                     "-out \"$2.csr\" 2>/dev/null && exec SEND \"$2.csr\" \"$2\"\n",
                     RENEW_BAD_CERT, expected(RENEW_CERT_REFUSED, RENEW_CHECK_KEY)},
        failure_case{"expired_certificate", "exec SEND -p brief \"$@\"\n", RENEW_BAD_CERT,
                     expected(RENEW_CERT_REFUSED, RENEW_CHECK_TIME)},
        failure_case{"certificate_of_another_ca", "exec SEND \"$@\"\n", RENEW_BAD_CERT,
                     expected(RENEW_CERT_REFUSED, "does not chain to SERIES: *"), true},
        failure_case{"no_certificate_written", "exit 0\n", RENEW_BAD_CERT,
                     expected(RENEW_CERT_REFUSED, RENEW_CHECK_PARSE)},
        failure_case{"garbage_written", "echo garbage > \"$2\"\n", RENEW_BAD_CERT,
                     expected(RENEW_CERT_REFUSED, RENEW_CHECK_PARSE)},
        failure_case{"not_yet", "echo queued; exit 75\n", RENEW_PENDING,
                     expected(RENEW_NOT_YET, "")},
        failure_case{"send_fails", "echo 'no route'; exit 3\n", RENEW_REFUSED,
                     expected(RENEW_CA_REFUSED, "no route")},
        // What the send command leaves behind when it ends is ended too.
        failure_case{"send_leaves_a_process", "sleep 600 > /dev/null 2>&1 & echo refused; exit 3\n",
                     RENEW_REFUSED, expected(RENEW_CA_REFUSED, "refused")},
        failure_case{"empty_file_written", ": > \"$2\"\n", RENEW_BAD_CERT,
                     expected(RENEW_CERT_REFUSED, RENEW_CHECK_PARSE)},
        failure_case{"send_hangs", "sleep 600 & wait\n", RENEW_UNREACHABLE,
                     expected(RENEW_CA_DOWN, "the send command did not end within BOUND s"), false,
                     3}),
    [](const ::testing::TestParamInfo<failure_case> &info) {
        return std::string(info.param.name);
    });

} // namespace

namespace {

// A run stopped at one step of the switch, or failing there: before the
// n-th call of one function that devcred-renew makes.
struct cut_case {
    const char *name;
    bool flat;        // the device starts in the flat layout
    const char *func; // the call
};

void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << c.name;
}

class renewal_cut : public renewal, public ::testing::WithParamInterface<cut_case> {
protected:
    scratch_dir start; // the device before the run: a pair and a pending pair

    void SetUp() override
    {
        // Hundreds of runs of keyreq and the CA: behind the emulator they
        // would take most of an hour, and the switch's order is the same on
        // every architecture.
        if (running_under_emulator())
            GTEST_SKIP() << "the native suite runs the cuts of the switch";
        renewal::SetUp();
        enrol(GetParam().flat);
        // The pending pair is made by a run that does not reach the CA, so
        // that the runs cut below start no keyreq of their own.
        settings(send_to_nobody());
        ASSERT_EQ(renew().status, RENEW_UNREACHABLE);
        settings();
        copy_tree(dir, start / "devcred");
    }

    // Runs devcred-renew until it reaches the n-th call of func, and kills it
    // there (SIGKILL, as a power cut would end it).  False if the run ended
    // without reaching it.
    bool run_cut_at(const char *func, int n)
    {
        scratch_dir hold;
        run_options options;
        options.preload = FAULT_SHIM_PATH;
        options.env = {std::string("HOLD_FUNC=") + func, "HOLD_NTH=" + std::to_string(n),
                       "HOLD_DIR=" + hold.path(), "FAULT_PROGRAM=devcred-renew"};
        running_program program =
            start_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"}, options);
        bool held = false;
        for (int i = 0; i < 6000 && !held; ++i) {
            held = file_exists(hold / "held");
            char state = process_state(program.pid);
            if (!held && (state == 'Z' || state == 0))
                break;
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        if (held)
            kill(-program.pid, SIGKILL);
        finish_program(program);
        return held;
    }

    // Runs devcred-renew with the n-th call of func failing (EIO); returns
    // its status, or -1 when the run never met that call.
    int run_failing_at(const char *func, int n)
    {
        scratch_dir marks;
        run_options options;
        options.preload = FAULT_SHIM_PATH;
        options.env = {std::string("FAULT_FUNC=") + func, "FAULT_NTH=" + std::to_string(n),
                       "FAULT_PROGRAM=devcred-renew", "FAULT_MARK=" + (marks / "failed")};
        run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"}, options);
        return file_exists(marks / "failed") ? r.status : -1;
    }

    // After the next run that finishes, one pair is in service and no file
    // of the key directory holds the key of the pair that was there before.
    void next_run_finishes(const pair_seen &before)
    {
        due_at_next_run();
        run_result next = renew();
        settings();
        EXPECT_EQ(next.status, RENEW_SWITCHED) << next.out;
        pair_seen after = in_service();
        EXPECT_TRUE(after.together());
        EXPECT_NE(after.key, before.key);
        run_options host;
        host.host_program = true;
        run_result found =
            run_program("/bin/grep", {"-rlF", "--", before.key.substr(40, 64), dir}, host);
        EXPECT_EQ(found.out, "") << "the earlier key is still on disk";
        EXPECT_EQ(dir_entries(dir + "/pending"), std::vector<std::string>{});
    }
};

// Killed before each call of the switch in turn, or with that call
// failing, the device has one whole pair in service, the earlier one or the
// new one, and the next run finishes the renewal.  A run that reports
// success has switched.
TEST_P(renewal_cut, at_each_step_leaves_one_whole_pair)
{
    const cut_case &c = GetParam();
    int n = 1;
    for (;; ++n) {
        SCOPED_TRACE(std::string("call ") + std::to_string(n) + " of " + c.func);
        copy_tree(start / "devcred", dir);
        pair_seen before = in_service();
        if (!run_cut_at(c.func, n))
            break;
        EXPECT_TRUE(in_service().together())
            << "killed: key and certificate do not belong together";
        next_run_finishes(before);

        copy_tree(start / "devcred", dir);
        std::string pending_key = contents(dir + "/pending/drav-private.key");
        int status = run_failing_at(c.func, n);
        EXPECT_NE(status, -1) << "the run held at that call did not fail at it";
        pair_seen after = in_service();
        // A run that did not switch keeps its pending pair for the next.
        if (status != RENEW_SWITCHED) {
            EXPECT_EQ(contents(dir + "/pending/drav-private.key"), pending_key)
                << "failed with " << status << ": the pending key is gone";
        }
        EXPECT_TRUE(after.together()) << "failed: key and certificate do not belong together";
        if (status == RENEW_SWITCHED) {
            EXPECT_NE(after.key, before.key);
        }
        next_run_finishes(before);
        if (HasFailure())
            return;
    }
    EXPECT_GT(n, 1) << "the run never reached " << c.func;
}

INSTANTIATE_TEST_SUITE_P(switch_steps, renewal_cut,
                         ::testing::Values(cut_case{"flat_symlinkat", true, "symlinkat"},
                                           cut_case{"flat_renameat", true, "renameat"},
                                           cut_case{"flat_unlinkat", true, "unlinkat"},
                                           cut_case{"flat_fsync", true, "fsync"},
                                           cut_case{"flat_mkdirat", true, "mkdirat"},
                                           cut_case{"linked_symlinkat", false, "symlinkat"},
                                           cut_case{"linked_renameat", false, "renameat"},
                                           cut_case{"linked_unlinkat", false, "unlinkat"},
                                           cut_case{"linked_fsync", false, "fsync"}),
                         [](const ::testing::TestParamInfo<cut_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
