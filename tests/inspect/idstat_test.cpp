// idstat as a renewal script runs it: the state word of -c, the report block,
// and status 0 whatever happens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "cert_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

const long minute = 60, hour = 60 * minute, day = 24 * hour;

const std::string usage = "usage: idstat [-c <hours>] <filename>\n";
const std::string not_found = "No device Certificate found.\n";

// What the file "cert.pem" in the working directory holds.
enum class holds { nothing, empty, text, undecodable, cert, bad_expiry };

void place(const std::string &path, holds what, long seconds_left)
{
    switch (what) {
    case holds::nothing:
        break;
    case holds::empty:
        write_file(path, empty_file_text);
        break;
    case holds::text:
        write_file(path, plain_text);
        break;
    case holds::undecodable:
        write_file(path, undecodable_pem);
        break;
    case holds::cert:
        write_file(path, make_cert(seconds_left, "/CN=dev-0001.example.net").pem);
        break;
    case holds::bad_expiry:
        write_file(path, make_cert_with_expiry("491332000000Z", "/CN=dev-0001.example.net").pem);
        break;
    }
}

run_result idstat(const scratch_dir &dir, const std::vector<std::string> &args)
{
    run_options options;
    options.cwd = dir.path();
    return run_program(IDSTAT_PATH, args, options);
}

// --- the state word, and everything that comes before it --------------------

struct state_case {
    std::string label;
    std::vector<std::string> args;
    holds file;
    long seconds_left; // for holds::cert; every one at least a minute from a boundary
    std::string out;
};

void PrintTo(const state_case &c, std::ostream *os)
{
    *os << c.label;
}

class IdstatState : public ::testing::TestWithParam<state_case> {};

TEST_P(IdstatState, PrintsOneLineAndEndsWithZero)
{
    const state_case &c = GetParam();
    scratch_dir dir;
    place(dir / "cert.pem", c.file, c.seconds_left);
    run_result r = idstat(dir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

const std::vector<std::string> c24 = {"-c", "24", "cert.pem"};
const std::vector<std::string> c0 = {"-c", "0", "cert.pem"};
const std::vector<std::string> cm1 = {"-c", "-1", "cert.pem"};

std::vector<std::string> with_hours(const std::string &hours)
{
    return {"-c", hours, "cert.pem"};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Words, IdstatState,
    ::testing::Values(
        // Threshold 24: more than 24 whole hours is VALID, equal is RENEW.
        state_case{"t24_25h30m_left", c24, holds::cert, 25 * hour + 30 * minute, "VALID\n"},
        state_case{"t24_24h59m_left", c24, holds::cert, 24 * hour + 59 * minute, "RENEW\n"},
        state_case{"t24_30m_past", c24, holds::cert, -30 * minute, "RENEW\n"},
        state_case{"t24_90m_past", c24, holds::cert, -90 * minute, "EXPIRED\n"},
        state_case{"t24_400d_left", c24, holds::cert, 400 * day + 12 * hour, "VALID\n"},
        state_case{"t24_200d_past", c24, holds::cert, -200 * day - 12 * hour, "EXPIRED\n"},
        // Threshold 0: the RENEW band is the hour either side of the expiry.
        state_case{"t0_90m_left", c0, holds::cert, 90 * minute, "VALID\n"},
        state_case{"t0_30m_left", c0, holds::cert, 30 * minute, "RENEW\n"},
        state_case{"t0_30m_past", c0, holds::cert, -30 * minute, "RENEW\n"},
        state_case{"t0_90m_past", c0, holds::cert, -90 * minute, "EXPIRED\n"},
        // A negative threshold counts as 0: a past expiry is never VALID.
        state_case{"tm1_30m_left", cm1, holds::cert, 30 * minute, "RENEW\n"},
        state_case{"tm1_30m_past", cm1, holds::cert, -30 * minute, "RENEW\n"},
        state_case{"tm1_90m_past", cm1, holds::cert, -90 * minute, "EXPIRED\n"},
        state_case{"tm10_5h30m_past", with_hours("-10"), holds::cert, -5 * hour - 30 * minute,
                   "EXPIRED\n"},
        // Whole days and the rest: 3 days 2.5 hours is 74 hours, either side.
        state_case{"t74_74h30m_left", with_hours("74"), holds::cert, 3 * day + 2 * hour + 30 * minute,
                   "RENEW\n"},
        state_case{"t73_74h30m_left", with_hours("73"), holds::cert, 3 * day + 2 * hour + 30 * minute,
                   "VALID\n"},
        state_case{"tm51_51h30m_past", with_hours("-51"), holds::cert,
                   -2 * day - 3 * hour - 30 * minute, "EXPIRED\n"},
        state_case{"tm52_51h30m_past", with_hours("-52"), holds::cert,
                   -2 * day - 3 * hour - 30 * minute, "EXPIRED\n"},
        // The hours text, read as far as it goes: 12abc is 12.
        state_case{"h12abc_12h30m_left", with_hours("12abc"), holds::cert, 12 * hour + 30 * minute,
                   "RENEW\n"},
        state_case{"h12abc_13h30m_left", with_hours("12abc"), holds::cert, 13 * hour + 30 * minute,
                   "VALID\n"},
        // No digits at all is 0.
        state_case{"habc_30m_left", with_hours("abc"), holds::cert, 30 * minute, "RENEW\n"},
        state_case{"habc_90m_left", with_hours("abc"), holds::cert, 90 * minute, "VALID\n"},
        state_case{"hempty_90m_left", with_hours(""), holds::cert, 90 * minute, "VALID\n"},
        // Leading space and sign are taken.
        state_case{"hspace_plus24_24h30m_left", with_hours(" +24"), holds::cert,
                   24 * hour + 30 * minute, "RENEW\n"},
        // Above 2^31 - 1 counts as 2^31 - 1, renew now: 2^32 + 1 is not 1, and
        // neither 2^31 nor a number past the 64-bit range turns negative.
        state_case{"h4294967297_90m_left", with_hours("4294967297"), holds::cert, 90 * minute,
                   "RENEW\n"},
        state_case{"h4294967297_2h30m_left", with_hours("4294967297"), holds::cert,
                   2 * hour + 30 * minute, "RENEW\n"},
        state_case{"h2147483648_200d_past", with_hours("2147483648"), holds::cert,
                   -200 * day - 12 * hour, "EXPIRED\n"},
        state_case{"h_beyond_64bit_30m_past", with_hours("99999999999999999999"), holds::cert,
                   -30 * minute, "RENEW\n"},
        // Files without a usable certificate.
        state_case{"missing_file", c24, holds::nothing, 0, not_found},
        state_case{"empty_file", c24, holds::empty, 0, "INVALID\n"},
        state_case{"text_file", c24, holds::text, 0, "INVALID\n"},
        state_case{"undecodable_block", c24, holds::undecodable, 0, "INVALID\n"},
        state_case{"expiry_not_a_time", c24, holds::bad_expiry, 0, "INVALID\n"},
        // The command line.
        state_case{"dash_c_alone_is_a_file_name", {"-c"}, holds::cert, 400 * day, not_found},
        state_case{"missing_file_report_mode", {"cert.pem"}, holds::nothing, 0, not_found},
        state_case{"no_arguments", {}, holds::cert, 400 * day, usage},
        state_case{"option_and_hours_only", {"-c", "24"}, holds::cert, 400 * day, usage},
        state_case{"option_after_file", {"cert.pem", "-c", "24"}, holds::cert, 400 * day, usage},
        state_case{"option_upper_case", {"-C", "24", "cert.pem"}, holds::cert, 400 * day, usage},
        state_case{"option_with_extra", {"-cx", "24", "cert.pem"}, holds::cert, 400 * day, usage},
        state_case{"file_then_two_words", {"cert.pem", "24", "x"}, holds::cert, 400 * day, usage},
        state_case{"five_words", {"-c", "24", "cert.pem", "x"}, holds::cert, 400 * day, usage},
        state_case{"six_words", {"-c", "24", "cert.pem", "x", "y"}, holds::cert, 400 * day,
                   usage}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// --- the hours: every value counts as a threshold within 0 ... 2^31 - 1 ------

// What -c <hours> prints for a certificate that expired three days ago, one
// with half an hour left and one valid for a year.
struct hours_row {
    const char *label;
    const char *hours;
    const char *words[3];
};

// clang-format off
const hours_row hours_rows[] = {
    {"0",                 "0",                     {"EXPIRED", "RENEW", "VALID"}},
    {"24",                "24",                    {"EXPIRED", "RENEW", "VALID"}},
    {"m1",                "-1",                    {"EXPIRED", "RENEW", "VALID"}},
    {"m10",               "-10",                   {"EXPIRED", "RENEW", "VALID"}},
    {"2147483647",        "2147483647",            {"EXPIRED", "RENEW", "RENEW"}},
    {"2147483648",        "2147483648",            {"EXPIRED", "RENEW", "RENEW"}},
    {"3000000000",        "3000000000",            {"EXPIRED", "RENEW", "RENEW"}},
    {"4294967297",        "4294967297",            {"EXPIRED", "RENEW", "RENEW"}},
    {"beyond_64bit",      "99999999999999999999",  {"EXPIRED", "RENEW", "RENEW"}},
    {"m_beyond_64bit",    "-99999999999999999999", {"EXPIRED", "RENEW", "VALID"}},
};
// clang-format on

std::vector<state_case> hours_cases()
{
    const struct {
        const char *name;
        long seconds_left;
    } certs[] = {{"3d_past", -3 * day - 30 * minute},
                 {"30m_left", 30 * minute},
                 {"year_left", 365 * day + 12 * hour}};
    std::vector<state_case> cases;
    for (const hours_row &row : hours_rows)
        for (int i = 0; i < 3; ++i)
            cases.push_back({std::string("h") + row.label + "_" + certs[i].name,
                             with_hours(row.hours), holds::cert, certs[i].seconds_left,
                             std::string(row.words[i]) + "\n"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Hours, IdstatState, ::testing::ValuesIn(hours_cases()),
                         [](const auto &info) { return info.param.label; });

// --- a name that is not there, and one that is there but out of reach -------

enum class reach { missing, dangling_symlink, under_a_file, symlink_loop, name_too_long, locked };

struct reach_case {
    const char *label;
    reach how;
    bool there; // a certificate that cannot be read, not a missing one
};

void PrintTo(const reach_case &c, std::ostream *os)
{
    *os << c.label;
}

// Sets the case up in dir and returns the name to give idstat.
std::string arrange(const scratch_dir &dir, reach how)
{
    const std::string pem = make_cert(365 * day, "/CN=dev-0001.example.net").pem;
    switch (how) {
    case reach::missing:
        return "cert.pem";
    case reach::dangling_symlink:
        EXPECT_EQ(symlink("gone.pem", (dir / "cert.pem").c_str()), 0);
        return "cert.pem";
    case reach::under_a_file:
        write_file(dir / "cert.pem", pem);
        return "cert.pem/x";
    case reach::symlink_loop:
        EXPECT_EQ(symlink("b.pem", (dir / "a.pem").c_str()), 0);
        EXPECT_EQ(symlink("a.pem", (dir / "b.pem").c_str()), 0);
        return "a.pem";
    case reach::name_too_long:
        return std::string(300, 'c') + ".pem";
    case reach::locked:
        // A directory of another owner, 0700, holding a good certificate.  As
        // another user, a directory of one's own without any permission.
        EXPECT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
        write_file(dir / "locked/cert.pem", pem);
        if (geteuid() == 0)
            EXPECT_EQ(chown((dir / "locked").c_str(), 65534, 65534), 0);
        else
            EXPECT_EQ(chmod((dir / "locked").c_str(), 0), 0);
        return "locked/cert.pem";
    }
    return "";
}

class IdstatReach : public ::testing::TestWithParam<reach_case> {};

// Each run without any capability, as the check unit runs it: as root that
// is a process that reads only what owners and modes allow.
TEST_P(IdstatReach, OnlyANameThatIsNotThereIsNotFound)
{
    const reach_case &c = GetParam();
    std::string why_not;
    bool as_root = geteuid() == 0;
    bool drop = as_root && can_drop_capabilities(&why_not);
    if (c.how == reach::locked && as_root && !drop)
        GTEST_SKIP() << why_not;
    scratch_dir dir;
    const std::string name = arrange(dir, c.how);
    run_options options;
    options.cwd = dir.path();
    options.no_capabilities = drop;
    run_result report = run_program(IDSTAT_PATH, {name}, options);
    run_result check = run_program(IDSTAT_PATH, {"-c", "24", name}, options);
    EXPECT_EQ(report.out, c.there ? "" : not_found);
    EXPECT_EQ(check.out, c.there ? "INVALID\n" : not_found);
    EXPECT_EQ(report.err + check.err, "");
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(check.status, 0);
    if (c.how == reach::locked && as_root) {
        // Root with its capabilities reads the same certificate.
        options.no_capabilities = false;
        EXPECT_EQ(run_program(IDSTAT_PATH, {"-c", "24", name}, options).out, "VALID\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, IdstatReach,
                         ::testing::Values(reach_case{"missing", reach::missing, false},
                                           reach_case{"dangling_symlink", reach::dangling_symlink,
                                                      false},
                                           reach_case{"under_a_file", reach::under_a_file, false},
                                           reach_case{"symlink_loop", reach::symlink_loop, true},
                                           reach_case{"name_too_long", reach::name_too_long, true},
                                           reach_case{"locked_directory", reach::locked, true}),
                         [](const auto &info) { return std::string(info.param.label); });

// --- the report block ---------------------------------------------------------

struct report_case {
    const char *label;
    long seconds_left;
    std::string subject;
    std::string issuer;
    std::string days_line;
};

void PrintTo(const report_case &c, std::ostream *os)
{
    *os << c.label;
}

class IdstatReport : public ::testing::TestWithParam<report_case> {};

TEST_P(IdstatReport, PrintsTheWholeBlock)
{
    const report_case &c = GetParam();
    scratch_dir dir;
    made_cert cert = make_cert(c.seconds_left, c.subject, c.issuer);
    write_file(dir / "cert.pem", cert.pem);
    run_result r = idstat(dir, {"cert.pem"});
    EXPECT_EQ(r.out, report_block("cert.pem", cert, c.days_line));
    EXPECT_EQ(r.status, 0);
    size_t at = r.out.find("Fingerprint(MD5):");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.find('\n', at) - at, 53u);
}

const std::string device = "/C=DE/O=Acme Devices/CN=dev-0001.example.net";
const std::string issuing_ca = "/O=Acme Root CA/CN=Acme Issuing CA 2";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    DaysLeft, IdstatReport,
    ::testing::Values(
        report_case{"d30_5h_left", 30 * day + 5 * hour, device, issuing_ca,
                    "Certificate expires in 30 days.\n"},
        report_case{"d1_23h_left", day + 23 * hour, device, issuing_ca,
                    "Certificate expires in 1 days.\n"},
        // Less than one whole day left counts as expired.
        report_case{"h23_left", 23 * hour, device, issuing_ca, "Certificate has expired.\n"},
        report_case{"h2_past", -2 * hour, device, issuing_ca, "Certificate has expired.\n"},
        report_case{"d200_past", -200 * day - 12 * hour, device, issuing_ca,
                    "Certificate has expired.\n"},
        report_case{"self_signed_d400_left", 400 * day + 12 * hour, "/CN=Acme Root CA 1", "",
                    "Certificate expires in 400 days.\n"}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// Checked against the library's own command-line tool once, when it was made.
const std::string fixed_pem = "-----BEGIN CERTIFICATE-----\n"
                              "MIIBszCCAVqgAwIBAgICEmcwCgYIKoZIzj0EAwIwYzELMAkGA1UEBhMCREUxDzAN\n"
                              "BgNVBAgMBkJlcmxpbjEaMBgGA1UECgwRQWNtZSBEZXZpY2VzIEdtYkgxDjAMBgNV\n"
                              "BAsMBUZsZWV0MRcwFQYDVQQDDA5BY21lIFJvb3QgQ0EgMTAeFw0yNTExMTMxNTA5\n"
                              "NDJaFw0wMTAxMDIwMzA0MDVaMGMxCzAJBgNVBAYTAkRFMQ8wDQYDVQQIDAZCZXJs\n"
                              "aW4xGjAYBgNVBAoMEUFjbWUgRGV2aWNlcyBHbWJIMQ4wDAYDVQQLDAVGbGVldDEX\n"
                              "MBUGA1UEAwwOQWNtZSBSb290IENBIDEwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
                              "AATj4PWprUdsl5GQFYqDwoC3DPUQd/6w9zKRDHMD2CBBS/QTY+mbuBQMwICSNjiu\n"
                              "M6KhIMDoMT1uhUqaR8y3/7ZsMAoGCCqGSM49BAMCA0cAMEQCIGCQslFhZiEokgCM\n"
                              "Y6hGWdnvDtpfmlRcIRGkU3HLT82EAiBm+NzEqu80bQ/Fm+FgXwmhQtRhsPU2Vb4E\n"
                              "m0Xhgv9Ilw==\n"
                              "-----END CERTIFICATE-----\n";

TEST(IdstatReportFile, KnownCertificateGivesKnownBlock)
{
    scratch_dir dir;
    write_file(dir / "root.pem", fixed_pem);
    run_result r = idstat(dir, {"root.pem"});
    EXPECT_EQ(r.out, "---------------------------------------\n"
                     "File: root.pem\n"
                     "Subject: /C=DE/ST=Berlin/O=Acme Devices GmbH/OU=Fleet/CN=Acme Root CA 1\n"
                     "Issuer: /C=DE/ST=Berlin/O=Acme Devices GmbH/OU=Fleet/CN=Acme Root CA 1\n"
                     "Expiry: Jan  2 03:04:05 2001 GMT\n"
                     "Fingerprint(MD5): 90b6ece4 d3558db2 157a0297 3a03a780\n"
                     "Certificate has expired.\n"
                     "---------------------------------------\n");
    EXPECT_EQ(r.status, 0);
}

// Files from which no certificate can be read still get a whole block, for an
// empty certificate; a block that cannot be decoded is one of them.
struct no_cert_case {
    const char *label;
    std::string contents;
    bool good_cert_after; // a good certificate follows, which is never looked at
};

void PrintTo(const no_cert_case &c, std::ostream *os)
{
    *os << c.label;
}

class IdstatReportNoCert : public ::testing::TestWithParam<no_cert_case> {};

TEST_P(IdstatReportNoCert, PrintsTheBlockOfAnEmptyCertificate)
{
    scratch_dir dir;
    const no_cert_case &c = GetParam();
    write_file(dir / "cert.pem",
               c.contents + (c.good_cert_after ? make_cert(400 * day, "/CN=good").pem : ""));
    run_result r = idstat(dir, {"cert.pem"});
    EXPECT_EQ(r.out, empty_report_block("cert.pem"));
    EXPECT_EQ(r.status, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, IdstatReportNoCert,
    ::testing::Values(no_cert_case{"empty", empty_file_text, false},
                      no_cert_case{"text", plain_text, false},
                      no_cert_case{"undecodable_block", undecodable_pem, false},
                      no_cert_case{"undecodable_then_good", undecodable_pem, true}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

TEST(IdstatReportFile, ExpiryThatIsNoTimeCountsAsExpired)
{
    scratch_dir dir;
    made_cert cert = make_cert_with_expiry("491332000000Z", "/CN=dev-0001.example.net");
    write_file(dir / "cert.pem", cert.pem);
    run_result r = idstat(dir, {"cert.pem"});
    EXPECT_EQ(r.out, report_block("cert.pem", cert, "Certificate has expired.\n"));
}

TEST(IdstatReportFile, OnlyTheFirstCertificateIsReported)
{
    scratch_dir dir;
    made_cert first = make_cert(400 * day + 12 * hour, "/CN=first");
    made_cert second = make_cert(30 * day + 12 * hour, "/CN=second");
    write_file(dir / "chain.pem", first.pem + second.pem);
    run_result r = idstat(dir, {"chain.pem"});
    EXPECT_EQ(r.out, report_block("chain.pem", first, "Certificate expires in 400 days.\n"));
}

// The names are the library's one-line form, which differs by version for a
// "/" inside a value: 3.x escapes it, 1.1 leaves it bare.
TEST(IdstatReportFile, SlashInsideAValueTakesTheLibrarysForm)
{
    scratch_dir dir;
    made_cert cert =
        make_cert(400 * day + 12 * hour, "/C=IT/O=Example S.p.A.\\/0123456789/CN=Example Root CA");
    write_file(dir / "root.pem", cert.pem);
    bool escapes = OpenSSL_version_num() >= 0x30000000L;
    cert.subject_line = cert.issuer_line =
        escapes ? "/C=IT/O=Example S.p.A.\\/0123456789/CN=Example Root CA"
                : "/C=IT/O=Example S.p.A./0123456789/CN=Example Root CA";
    run_result r = idstat(dir, {"root.pem"});
    EXPECT_EQ(r.out, report_block("root.pem", cert, "Certificate expires in 400 days.\n"))
        << OpenSSL_version(OPENSSL_VERSION);
}

// The path is printed as given, never resolved; with two words even "-c" is
// the file name.
TEST(IdstatReportFile, PathIsPrintedAsGiven)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    made_cert cert = make_cert(400 * day + 12 * hour, "/CN=dev");
    write_file(dir / "-c", cert.pem);
    for (const std::string &path : std::vector<std::string>{"-c", "./sub/../-c", dir / "-c"}) {
        run_result r = idstat(dir, {path});
        EXPECT_EQ(r.out, report_block(path, cert, "Certificate expires in 400 days.\n")) << path;
    }
}

// As root the runs give up their capabilities, without which a file of mode 0
// is unreadable to root too.
TEST(IdstatReportFile, UnreadableFileGivesNoOutput)
{
    std::string why_not;
    run_options options;
    options.no_capabilities = geteuid() == 0;
    if (options.no_capabilities && !can_drop_capabilities(&why_not))
        GTEST_SKIP() << why_not;
    scratch_dir dir;
    write_file(dir / "cert.pem", make_cert(400 * day, "/CN=dev").pem);
    chmod((dir / "cert.pem").c_str(), 0);
    options.cwd = dir.path();
    EXPECT_EQ(run_program(IDSTAT_PATH, {"cert.pem"}, options).out, "");
    EXPECT_EQ(run_program(IDSTAT_PATH, c24, options).out, "INVALID\n");
}

} // namespace
