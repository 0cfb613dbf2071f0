// keyreq killed outright (SIGKILL, as by a power cut or the OOM killer) at
// points spread over its whole run, into a directory that holds an earlier
// key and request.  Whatever the moment, each file is either the earlier one
// or a complete new one, and the directory still serves the next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "held_run.h"
#include "keydir_judge.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";
const std::string subject = "O=Acme,CN=dev.example";

using earlier_files = keyreq_pair;

earlier_files make_earlier_files()
{
    return make_keyreq_pair(KEYREQ_PATH, subject);
}

void lay_out(const scratch_dir &dir, const earlier_files &earlier)
{
    write_file(dir / key_name, earlier.key);
    write_file(dir / req_name, earlier.request);
}

// What a killed run may leave: each file the earlier one or a complete new
// one and, under hidden names that cannot be taken for them, its temporaries.
void expect_sound(const scratch_dir &dir, const earlier_files &earlier, const std::string &when)
{
    SCOPED_TRACE(when);
    keydir_verdict verdict =
        judge_keydir(dir.path(), {sha256_hex(earlier.key), sha256_hex(earlier.request), {}});
    EXPECT_TRUE(verdict.sound()) << verdict.line();
}

// The next run also removes what the killed one left under hidden names.
void expect_next_run_succeeds(const scratch_dir &dir, const std::string &when)
{
    SCOPED_TRACE(when);
    run_result r = run_program(KEYREQ_PATH, {dir.path(), subject});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_request(dir / req_name, dir / key_name).matches_key);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}))
        << "a temporary of the killed run outlived the next run";
}

clock_type::duration typical_run_time()
{
    std::vector<clock_type::duration> times;
    for (int i = 0; i < 3; ++i) {
        scratch_dir dir;
        auto start = clock_type::now();
        run_program(KEYREQ_PATH, {dir.path(), subject});
        times.push_back(clock_type::now() - start);
    }
    std::sort(times.begin(), times.end());
    return times[1];
}

// Kills spread evenly from the start to a little past a typical run's end
// (key generation time varies widely, so some runs end first and some are
// caught late).  Runs go a few at a time, each in its own directory.
TEST(KeyreqCrash, KilledAtAnyMomentLeavesEarlierOrCompleteFiles)
{
    const earlier_files earlier = make_earlier_files();
    const auto span = typical_run_time() * 3 / 2;
    const int kills = 100;
    const int at_once = 4;
    int killed = 0;
    for (int first = 0; first < kills; first += at_once) {
        std::vector<scratch_dir> dirs(at_once);
        std::vector<running_program> runs;
        std::vector<clock_type::duration> delays;
        auto start = clock_type::now();
        for (int i = 0; i < at_once; ++i) {
            lay_out(dirs[i], earlier);
            runs.push_back(start_program(KEYREQ_PATH, {dirs[i].path(), subject}));
            delays.push_back(span * (first + i) / kills);
        }
        for (int i = 0; i < at_once; ++i) {
            std::this_thread::sleep_until(start + delays[i]);
            kill(runs[i].pid, SIGKILL);
        }
        for (int i = 0; i < at_once; ++i) {
            run_result r = finish_program(runs[i]);
            std::string when = "kill " + std::to_string(first + i) + " at " +
                               std::to_string(delays[i] / std::chrono::microseconds(1)) + " us";
            EXPECT_TRUE(r.status == -SIGKILL || r.status == 0) << when << ": " << r.out;
            killed += r.status == -SIGKILL;
            expect_sound(dirs[i], earlier, when);
            if ((first + i) % 10 == 0)
                expect_next_run_succeeds(dirs[i], when);
        }
    }
    EXPECT_GE(killed, kills / 10) << "the kills should catch runs before they end";
}

// The instants that matter most are short; the fault shim holds the run at
// each step that touches the disk, and the kill lands exactly there.
TEST(KeyreqCrash, KilledAtEachFileStepLeavesEarlierOrCompleteFiles)
{
    const earlier_files earlier = make_earlier_files();
    // At the first rename the key's temporary holds a complete, flushed key.
    for (const char *step :
         {"RSA_generate_key_ex", "BIO_new_fd", "PEM_write_bio_RSAPrivateKey", "renameat",
          "EVP_PKEY_new", "X509_REQ_sign", "PEM_write_bio_X509_REQ"}) {
        scratch_dir dir, hold;
        lay_out(dir, earlier);
        run_options options;
        options.preload = FAULT_SHIM_PATH;
        options.env = {std::string("HOLD_FUNC=") + step, "HOLD_DIR=" + hold.path()};
        running_program p = start_program(KEYREQ_PATH, {dir.path(), subject}, options);
        ASSERT_TRUE(wait_until_held(p, hold / "held")) << step;
        kill(p.pid, SIGKILL);
        EXPECT_EQ(finish_program(p).status, -SIGKILL) << step;
        expect_sound(dir, earlier, std::string("held at ") + step);
        expect_next_run_succeeds(dir, std::string("after a kill at ") + step);
    }
}

// --- the renewal script of docs/renewal.md after a cut run -------------------------------

// A program for the renewal script's PATH: the built one, behind the target
// emulator if any.
void write_wrapper(const std::string &path, const std::string &program)
{
    std::string command;
    for (const std::string &word : emulator_prefix())
        command += "'" + word + "' ";
    write_file(path, "#!/bin/sh\nexec " + command + "'" + program + "' \"$@\"\n");
    chmod(path.c_str(), 0755);
}

// The renewal script of docs/renewal.md, run as a device runs it: its settings file
// and key directory in the scratch directory, the built keyreq and idstat,
// a send-csr that keeps what it was sent, and a fixed host name.
struct renewal_rig {
    scratch_dir state, bin;
    std::string next = state / "next";

    renewal_rig()
    {
        run_options host;
        host.host_program = true;
        std::string script = run_program("/bin/sh",
                                         {DEVCRED_SOURCE_DIR "/tests/support/renewal-script",
                                          DEVCRED_SOURCE_DIR "/docs/renewal.md"},
                                         host)
                                 .out;
        script = replace_all(script, "/etc/default/idstat-check", state / "idstat-check");
        script = replace_all(script, "/var/lib/devcred/next", next);
        write_file(bin / "renew-cert", script);
        write_file(state / "idstat-check",
                   "IDSTAT_HOURS=720\nIDSTAT_CERTIFICATE=" + (state / "device.pem") + "\n");
        write_file(bin / "send-csr", "#!/bin/sh\ncp \"$1\" '" + (state / "sent.req") + "'\n");
        write_file(bin / "hostname", "#!/bin/sh\necho dev-0001.example.net\n");
        chmod((bin / "send-csr").c_str(), 0755);
        chmod((bin / "hostname").c_str(), 0755);
        write_wrapper(bin / "keyreq", KEYREQ_PATH);
        write_wrapper(bin / "idstat", IDSTAT_PATH);
    }

    static std::string replace_all(std::string text, const std::string &from, const std::string &to)
    {
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    }

    run_result run() const
    {
        run_options options;
        options.host_program = true;
        options.env = {"PATH=" + bin.path() + ":" + getenv("PATH")};
        return run_program("/bin/sh", {bin / "renew-cert"}, options);
    }
};

// Never enrolled: the script makes a pair and sends its request; once a
// request is out it is sent again with its key kept; after a run cut between
// its two renames it makes a new pair, never sending a request whose key is
// gone.
TEST(KeyreqCrash, RenewalScriptSendsOnlyARequestForTheKeyOnDisk)
{
    renewal_rig rig;
    const std::string enrol_line = "device certificate: No device Certificate found.\n";
    run_result first = rig.run();
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, enrol_line);
    const std::string key = read_file(rig.next + "/" + key_name);
    EXPECT_EQ(read_file(rig.state / "sent.req"), read_file(rig.next + "/" + req_name));

    run_result again = rig.run();
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(read_file(rig.next + "/" + key_name), key) << "a request already out lost its key";
    EXPECT_TRUE(read_request(rig.state / "sent.req", rig.next + "/" + key_name).matches_key);

    // A run cut between its two renames: the new key beside the earlier request.
    scratch_dir hold;
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {"HOLD_FUNC=fsync", "HOLD_NTH=2", "HOLD_DIR=" + hold.path()};
    running_program cut = start_program(KEYREQ_PATH, {rig.next, subject}, options);
    ASSERT_TRUE(wait_until_held(cut, hold / "held"));
    kill(cut.pid, SIGKILL);
    EXPECT_EQ(finish_program(cut).status, -SIGKILL);
    ASSERT_NE(read_file(rig.next + "/" + key_name), key);
    ASSERT_FALSE(read_request(rig.next + "/" + req_name, rig.next + "/" + key_name).matches_key);

    run_result after_cut = rig.run();
    ASSERT_EQ(after_cut.status, 0) << after_cut.out;
    EXPECT_EQ(after_cut.out, enrol_line);
    request_info sent = read_request(rig.state / "sent.req", rig.next + "/" + key_name);
    EXPECT_TRUE(sent.verifies);
    EXPECT_TRUE(sent.matches_key) << "the request sent is not for the key on disk";
    EXPECT_EQ(sent.alt_dns_names, std::vector<std::string>{"dev-0001.example.net"});
}

} // namespace
