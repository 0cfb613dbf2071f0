// The allocation-failure sweep: each program is run again and again with one
// heap allocation of the process failing, the first, the second, and so on up
// to the count of a run in which none fails, and every run must still end as
// the program's rules say for the call that failed.  libcrypto's allocations
// count too, so the library's own recovery (or lack of it) is part of what is
// judged.
//
// ALLOC_SWEEP=full runs every allocation (every one outside keyreq's key
// generation, and an even sample of 256 inside it).  The default run takes the
// first and last 16 of each range, where the program's own code runs before
// and after the library's setup, and a stride through the rest.  Under the
// target emulator, where each run is slow, a few spread points per range run.
#include <gtest/gtest.h>
#include <sched.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cert_files.h"
#include "keydir_judge.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

bool full_sweep()
{
    const char *text = getenv("ALLOC_SWEEP");
    return text && std::string(text) == "full";
}

// The points of [first, last] a run of this share visits; under the emulator,
// about emulated of them spread evenly.
std::vector<long> sweep_points(long first, long last, long stride, long emulated)
{
    std::vector<long> points;
    if (last < first)
        return points;
    if (full_sweep()) {
        for (long n = first; n <= last; ++n)
            points.push_back(n);
        return points;
    }
    const long edge = 16;
    if (running_under_emulator())
        stride = std::max(1L, (last - first + 1) / emulated);
    else
        for (long n = first; n < first + edge && n <= last; ++n)
            points.push_back(n);
    for (long n = first; n <= last; n += stride)
        points.push_back(n);
    if (!running_under_emulator())
        for (long n = std::max(first, last - edge + 1); n <= last; ++n)
            points.push_back(n);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// An even sample of count points of [first, last].
std::vector<long> even_sample(long first, long last, long count)
{
    std::vector<long> points;
    long span = last - first + 1;
    if (span <= 0)
        return points;
    for (long i = 0; i < count && i < span; ++i)
        points.push_back(first + i * span / std::min(count, span));
    return points;
}

struct alloc_count {
    long total = 0;
    long keygen_begin = 0; // allocations made before the key generation began
    long keygen_end = 0;   // and when it had ended
};

alloc_count count_allocations(const std::string &program, const std::vector<std::string> &args,
                              const std::string &cwd)
{
    scratch_dir count_dir;
    run_options options;
    options.cwd = cwd;
    options.preload = ALLOC_SHIM_PATH;
    options.env = {"ALLOC_COUNT_FILE=" + (count_dir / "count")};
    run_result r = run_program(program, args, options);
    EXPECT_EQ(r.err, "") << "the run without a failure";
    alloc_count count;
    std::istringstream text(file_exists(count_dir / "count") ? read_file(count_dir / "count") : "");
    std::string word1, word2;
    text >> word1 >> count.total >> word2 >> count.keygen_begin >> count.keygen_end;
    return count;
}

// One run of the sweep: the variable that picks the failing allocation.
struct sweep_run {
    std::string fail; // "ALLOC_FAIL_AT=n" or "ALLOC_FAIL_AFTER_KEYGEN=n"
    std::vector<std::string> args;
    std::string cwd;
};

// A run that hangs is ended after this bound.  A run ends in well under a
// second natively and in seconds behind the emulator, with one run to a CPU
// (usable_cpus); the margin is for a machine that is busy besides, and keyreq,
// which flushes two files to disk, gets more for a busy disk.
int run_bound_seconds(const std::string &program)
{
    bool writes = program == KEYREQ_PATH;
    if (running_under_emulator())
        return writes ? 300 : 120;
    return writes ? 120 : 30;
}

// The CPUs this process may run on, which may be fewer than the machine has.
unsigned usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// Why a run did not end by itself, or "" when it did.
std::string how_it_stopped(const run_result &r, int bound)
{
    // Waiting on itself, the process sleeps; a run that is merely slow is
    // still running, and is a fault like any other run that does not end.
    if (r.timed_out && r.state_when_killed == 'S')
        return "deadlocked: asleep and not ended after " + std::to_string(bound) + " s, killed";
    if (r.status == -SIGABRT)
        return "aborted: " + r.err.substr(0, r.err.find('\n'));
    return "";
}

// Runs and judges them all, a few at a time, and reports the first few that
// went wrong, each with the variable that reproduces it.  judge gives "" for
// a run that ended as ruled; it reads files back through libcrypto, which
// takes a while for a key, so it runs in the workers too.
//
// Some libcrypto versions cannot recover from a failed allocation inside
// their own one-time initialisation: they wait on themselves for good or
// abort.  Such a run, and only such a run, is a limit of the library rather
// than a fault of the program; the test then ends as skipped, naming each of
// those allocations, the library version and what the library did.
template <typename Judge>
void expect_all_clean(const std::string &program, const std::vector<sweep_run> &runs, Judge judge)
{
    scratch_dir notes;
    const int bound = run_bound_seconds(program);
    std::vector<std::string> faults(runs.size());
    std::vector<std::string> library_limits(runs.size());
    std::vector<run_result> results(runs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < runs.size(); i = next++) {
            const std::string note = notes / ("note-" + std::to_string(i));
            run_options options;
            options.cwd = runs[i].cwd;
            options.preload = ALLOC_SHIM_PATH;
            options.env = {runs[i].fail, "ALLOC_FAIL_NOTE=" + note};
            options.timeout_seconds = bound;
            options.hang_is_failure = false;
            const run_result &r = results[i] = run_program(program, runs[i].args, options);
            std::string stopped = how_it_stopped(r, bound);
            if (!stopped.empty() && file_exists(note) && read_file(note) == "in-library-init\n")
                library_limits[i] = stopped;
            else if (r.timed_out)
                faults[i] = "did not end within " + std::to_string(bound) + " s, killed in state " +
                            std::string(1, r.state_when_killed);
            else if (r.status < 0)
                faults[i] = "killed by signal " + std::to_string(-r.status);
            else if (!r.err.empty())
                faults[i] = "wrote to stderr: " + r.err;
            else if (r.out.find("(null)") != std::string::npos ||
                     r.out.find("<NULL>") != std::string::npos)
                faults[i] = "printed a null text";
            else
                faults[i] = judge(i, r);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::clamp(usable_cpus(), 1U, 16U); ++i)
        workers.emplace_back(worker);
    for (auto &w : workers)
        w.join();

    int reported = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (faults[i].empty())
            continue;
        ADD_FAILURE() << runs[i].fail << ": " << faults[i] << "\nstatus " << results[i].status
                      << ", output:\n"
                      << results[i].out;
        if (++reported == 10) {
            ADD_FAILURE() << "further faulty runs not shown";
            return;
        }
    }

    std::string limits;
    size_t limited = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        if (!library_limits[i].empty()) {
            limits += "\n  " + runs[i].fail + ": " + library_limits[i];
            ++limited;
        }
    if (limited > 0)
        GTEST_SKIP() << program << ": " << runs.size() - limited << " of " << runs.size()
                     << " runs ended as ruled.  In the other " << limited << ", "
                     << OpenSSL_version(OPENSSL_VERSION)
                     << " did not recover from the failed allocation inside its own one-time "
                        "initialisation (OPENSSL_init_crypto); the library itself:"
                     << limits;
}

// --- idstat and rootlist -----------------------------------------------------

// One file of a certificate case, and the forms its block may take.
struct report_file {
    std::string name;
    bool has_cert; // a readable certificate: the whole block, or a form that
                   // the rules give for one failed call
};

struct report_case {
    const char *label;
    const char *program;
    std::vector<std::string> args;
    std::vector<report_file> files; // in the order their blocks come
    std::string none_tail;          // printed after no whole block at all
    std::string word;               // idstat -c: the word of a run without failure
};

void PrintTo(const report_case &c, std::ostream *os)
{
    *os << c.label;
}

const std::string days_line = "Certificate expires in 400 days.\n";

// Whole blocks first: the lone separator is the start of each of them.
std::vector<std::string> block_forms(const std::string &path, const report_file &file,
                                     const made_cert &cert)
{
    std::vector<std::string> forms;
    if (file.has_cert) {
        made_cert bare = cert;
        bare.md5_line = "Fingerprint(MD5):";
        forms.push_back(report_block(path, cert, days_line));
        forms.push_back(report_block(path, bare, days_line));                    // no digest
        forms.push_back(report_block(path, cert, "Certificate has expired.\n")); // no time diff
    }
    forms.push_back(empty_report_block(path)); // the certificate could not be read
    return forms;
}

// The output must be whole blocks for the files in order, each in one of its
// forms, stopping after any of them; a lone separator (memory ran out within
// a block) ends the listing; none_tail follows when no whole block came.
std::string judge_report(const report_case &c, const std::string &dir, const made_cert &cert,
                         const std::string &out)
{
    size_t at = 0;
    size_t whole = 0;
    bool lone = false;
    for (const report_file &file : c.files) {
        bool matched = false;
        for (const std::string &form : block_forms(dir + "/" + file.name, file, cert))
            if (out.compare(at, form.size(), form) == 0) {
                at += form.size();
                matched = true;
                break;
            }
        if (matched) {
            ++whole;
            continue;
        }
        if (out.compare(at, separator.size(), separator) == 0) {
            at += separator.size();
            lone = true;
        }
        break;
    }
    std::string rest = out.substr(at);
    std::string tail = whole == 0 ? c.none_tail : "";
    if (rest != tail)
        return "after " + std::to_string(whole) + " whole block(s)" +
               (lone ? " and a lone separator" : "") + ", unexpected text: " + rest;
    return "";
}

class ReportSweep : public ::testing::TestWithParam<report_case> {};

TEST_P(ReportSweep, EveryFailedAllocationEndsAsRuled)
{
    const report_case &c = GetParam();
    scratch_dir dir;
    made_cert cert = make_cert(400L * 86400 + 12 * 3600, "/C=DE/O=Acme/CN=Acme Root CA 1");
    write_file(dir / "cert.pem", cert.pem);
    write_file(dir / "undecodable.pem", undecodable_pem);
    write_file(dir / "plain.txt", plain_text);
    write_file(dir / "ca-0", cert.pem);
    write_file(dir / "ca-1", undecodable_pem);
    write_file(dir / "ca-2", cert.pem);
    // Absolute names, so that the programs' own name handling allocates.
    std::vector<std::string> args = c.args;
    args.back() = dir / args.back();

    alloc_count count = count_allocations(c.program, args, dir.path());
    if (count.total == 0)
        GTEST_SKIP() << "no allocation reached the shim: the program carries its own allocator "
                        "(a static sanitizer runtime); the sweep runs on the plain builds";
    std::vector<sweep_run> runs;
    for (long n : sweep_points(1, count.total, 5, 32))
        runs.push_back({"ALLOC_FAIL_AT=" + std::to_string(n), args, dir.path()});
    std::cout << c.program << ": " << count.total << " allocations, " << runs.size() << " runs\n";

    expect_all_clean(c.program, runs, [&](size_t, const run_result &r) -> std::string {
        if (r.status != 0)
            return "exit status is not 0";
        if (!c.word.empty())
            return r.out == c.word || r.out == "INVALID\n" ? "" : "not the word or INVALID";
        return judge_report(c, dir.path(), cert, r.out);
    });
}

const char *const idstat = IDSTAT_PATH;
const char *const rootlist = ROOTLIST_PATH;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Programs, ReportSweep,
    ::testing::Values(
        report_case{"idstat_certificate", idstat, {"cert.pem"}, {{"cert.pem", true}}, "", ""},
        report_case{"idstat_undecodable", idstat, {"undecodable.pem"},
                    {{"undecodable.pem", false}}, "", ""},
        report_case{"idstat_plain_text", idstat, {"plain.txt"}, {{"plain.txt", false}}, "", ""},
        report_case{"idstat_check_certificate", idstat, {"-c", "24", "cert.pem"}, {}, "",
                    "VALID\n"},
        report_case{"idstat_check_undecodable", idstat, {"-c", "24", "undecodable.pem"}, {}, "",
                    "INVALID\n"},
        // The undecodable file in the middle: the listing goes on past it.
        report_case{"rootlist_series", rootlist, {"ca"},
                    {{"ca-0", true}, {"ca-1", false}, {"ca-2", true}},
                    "No CA Certificates found.\n", ""}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// --- keyreq ------------------------------------------------------------------

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";
const std::string old_key = "key of an earlier run\n";
const std::string old_req = "request of an earlier run\n";
const std::string subject = "C=DE,O=Acme Devices,CN=dev-0001.example.net";
// Longer than the strings the library keeps without an allocation, so that
// the program's copy of it can fail.
const std::string password = "a-long-challenge-password";
const std::string password_line =
    keyreq_line(KEYREQ_PASSWORD_LENGTH, static_cast<int>(password.size()));

// A line keyreq may end with, and what goes before it.  any_rc stands for
// whatever integer a call returned, base_mark for the run's directory.
const int any_rc = INT_MIN;
struct failure_line {
    std::string text;
    bool after_password; // the password length line comes first
    bool new_key;        // the new key is already in place
};

const std::vector<failure_line> failure_lines = {
    {keyreq_line(KEYREQ_PASSWORD_COPY), false, false},
    {keyreq_line(KEYREQ_BN_NEW, any_rc), false, false},
    {keyreq_line(KEYREQ_RSA_NEW, any_rc), false, false},
    {keyreq_line(KEYREQ_BN_SET_WORD, any_rc), false, false},
    {keyreq_line(KEYREQ_GENERATE_KEY, any_rc), false, false},
    {keyreq_line(KEYREQ_OPEN_FILE, base_mark, key_name.c_str()), false, false},
    {keyreq_line(KEYREQ_WRITE_KEY, any_rc), false, false},
    {keyreq_line(KEYREQ_PKEY_NEW), false, true},
    {keyreq_line(KEYREQ_PKEY_SET1_RSA, any_rc), false, true},
    {keyreq_line(KEYREQ_REQ_NEW), false, true},
    {keyreq_line(KEYREQ_SET_VERSION, any_rc), false, true},
    {keyreq_line(KEYREQ_GET_SUBJECT_NAME), false, true},
    {keyreq_line(KEYREQ_ADD_ENTRY, "C", "DE"), false, true},
    {keyreq_line(KEYREQ_ADD_ENTRY, "O", "Acme Devices"), false, true},
    {keyreq_line(KEYREQ_ADD_ENTRY, "CN", "dev-0001.example.net"), false, true},
    {keyreq_line(KEYREQ_SET_PUBKEY, any_rc), false, true},
    {keyreq_line(KEYREQ_STRING_MASK, any_rc), false, true},
    {keyreq_line(KEYREQ_ADD_PASSWORD, any_rc), true, true},
    {keyreq_line(KEYREQ_EXTENSIONS_NEW), true, true},
    {keyreq_line(KEYREQ_ALT_NAME, "critical,DNS:dev-0001.example.net"), true, true},
    {keyreq_line(KEYREQ_ADD_EXTENSIONS, any_rc), true, true},
    {keyreq_line(KEYREQ_SIGN, any_rc), true, true},
    {keyreq_line(KEYREQ_OPEN_FILE, base_mark, req_name.c_str()), true, true},
    {keyreq_line(KEYREQ_WRITE_REQUEST, any_rc), true, true},
};

bool is_integer(const std::string &text)
{
    size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > start && text.find_first_not_of("0123456789", start) == std::string::npos;
}

// Whether line is the expected one, with any integer where any_rc stands.
bool line_matches(const std::string &line, const std::string &expected)
{
    const std::string rc = std::to_string(any_rc);
    size_t at = expected.find(rc);
    if (at == std::string::npos)
        return line == expected;
    size_t tail = expected.size() - at - rc.size();
    return line.size() > at + tail && line.compare(0, at, expected, 0, at) == 0 &&
           line.compare(line.size() - tail, tail, expected, at + rc.size(), tail) == 0 &&
           is_integer(line.substr(at, line.size() - at - tail));
}

// A run either succeeds with both files whole and as asked, or prints one
// line of a failing step, ends with 255 and leaves the files as ruled: the
// request always the earlier one, the key the earlier one until it was put
// in place and the new one after; no temporary stays behind.
std::string judge_keyreq(const std::string &dir, const run_result &r)
{
    keydir_verdict files = judge_keydir(dir, {sha256_hex(old_key), sha256_hex(old_req), {}});
    if (!files.strays.empty() || files.temporaries != 0)
        return "the directory does not hold exactly the two files";
    const std::string key_path = dir + "/" + key_name;
    const std::string req_path = dir + "/" + req_name;
    if (r.status == 0) {
        if (r.out != password_line)
            return "success, but not only the password line";
        if (files.key != "new" || files.request != "new")
            return "success, but not a whole new key and a request of it: " + files.line();
        request_info req = read_request(req_path, key_path);
        const std::vector<std::pair<std::string, std::string>> entries = {
            {"C", "DE"}, {"O", "Acme Devices"}, {"CN", "dev-0001.example.net"}};
        if (req.subject != entries || !req.each_entry_own_rdn)
            return "success, but the subject is not as asked";
        if (!req.has_password || req.password != password)
            return "success, but the password attribute is missing";
        if (req.alt_dns_names != std::vector<std::string>{"dev-0001.example.net"} ||
            !req.alt_name_critical)
            return "success, but the subjectAltName is missing";
        return "";
    }
    if (r.status != 255)
        return "exit status neither 0 nor 255";
    std::string line = r.out;
    bool past_password = line.rfind(password_line, 0) == 0;
    if (past_password)
        line.erase(0, password_line.size());
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        return "not exactly one line after the password line";
    for (const failure_line &f : failure_lines) {
        if (!line_matches(line, in_base(f.text, dir)))
            continue;
        if (past_password != f.after_password)
            return "the password line is where it does not belong";
        if (files.request != "kept")
            return "a failed run changed the request file";
        if (files.key != (f.new_key ? "new" : "kept"))
            return std::string(f.new_key ? "the key is not a whole new one"
                                         : "the key is not the earlier one") +
                   ": " + files.line();
        return "";
    }
    return "not a line of a failing step";
}

enum class keyreq_range { before_keygen, keygen, after_keygen };

void PrintTo(keyreq_range range, std::ostream *os)
{
    *os << (range == keyreq_range::before_keygen ? "before the key generation"
            : range == keyreq_range::keygen      ? "in the key generation"
                                                 : "after the key generation");
}

class KeyreqSweep : public ::testing::TestWithParam<keyreq_range> {};

TEST_P(KeyreqSweep, EveryFailedAllocationEndsAsRuled)
{
    scratch_dir count_dir;
    alloc_count count =
        count_allocations(KEYREQ_PATH, {count_dir.path(), subject, password}, count_dir.path());
    if (count.total == 0)
        GTEST_SKIP() << "no allocation reached the shim: the program carries its own allocator "
                        "(a static sanitizer runtime); the sweep runs on the plain builds";
    ASSERT_GT(count.keygen_end, count.keygen_begin) << "the key generation was not seen";
    long after = count.total - count.keygen_end;
    std::cout << "keyreq: " << count.keygen_begin << " allocations before the key generation, "
              << count.keygen_end - count.keygen_begin << " in it, " << after << " after it\n";

    std::vector<std::string> fails;
    switch (GetParam()) {
    case keyreq_range::before_keygen:
        for (long n : sweep_points(1, count.keygen_begin, 16, 8))
            fails.push_back("ALLOC_FAIL_AT=" + std::to_string(n));
        break;
    case keyreq_range::keygen: {
        long samples = full_sweep() ? 256 : running_under_emulator() ? 2 : 16;
        for (long n : even_sample(count.keygen_begin + 1, count.keygen_end, samples))
            fails.push_back("ALLOC_FAIL_AT=" + std::to_string(n));
        break;
    }
    case keyreq_range::after_keygen:
        // Counted from the end of the key generation, whose own count varies.
        for (long n : sweep_points(1, after, 16, 8))
            fails.push_back("ALLOC_FAIL_AFTER_KEYGEN=" + std::to_string(n));
        break;
    }

    std::vector<std::unique_ptr<scratch_dir>> dirs;
    std::vector<sweep_run> runs;
    for (const std::string &fail : fails) {
        dirs.push_back(std::make_unique<scratch_dir>());
        write_file(*dirs.back() / key_name, old_key);
        write_file(*dirs.back() / req_name, old_req);
        runs.push_back({fail, {dirs.back()->path(), subject, password}, ""});
    }
    std::cout << runs.size() << " runs\n";
    expect_all_clean(KEYREQ_PATH, runs, [&](size_t i, const run_result &r) {
        return judge_keyreq(dirs[i]->path(), r);
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ranges, KeyreqSweep,
                         ::testing::Values(keyreq_range::before_keygen, keyreq_range::keygen,
                                           keyreq_range::after_keygen),
                         [](const auto &info) {
                             switch (info.param) {
                             case keyreq_range::before_keygen:
                                 return "before_keygen";
                             case keyreq_range::keygen:
                                 return "keygen";
                             case keyreq_range::after_keygen:
                                 break;
                             }
                             return "after_keygen";
                         });
// clang-format on

} // namespace
