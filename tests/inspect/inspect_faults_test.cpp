// Library calls of the report and of idstat's check that fail, through the
// fault shim: what each program prints then, always with status 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

// What the output holds for one file of the run, in order.
enum class block {
    whole,            // the full report block
    lone_separator,   // the opening separator and nothing after it
    empty_cert,       // the block of a file without a certificate
    bare_fingerprint, // the full block with the fingerprint label alone
    days_unknown,     // the full block, but the certificate counted as expired
};

const char *const idstat = IDSTAT_PATH;
const char *const rootlist = ROOTLIST_PATH;

struct fault_case {
    const char *label;
    const char *program;
    std::vector<std::string> args; // the files are ca-0, ca-1 and ca-2
    const char *func;
    int nth;
    std::vector<block> blocks;      // block i is for ca-i
    std::string tail;               // printed after the blocks
    bool undecodable_first = false; // ca-0 holds a block that is no certificate
};

void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.label;
}

std::string expected(const fault_case &c, const made_cert &cert)
{
    const std::string days = "Certificate expires in 400 days.\n";
    std::string out;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
        std::string path = "ca-" + std::to_string(i);
        made_cert bare = cert;
        bare.md5_line = "Fingerprint(MD5):";
        switch (c.blocks[i]) {
        case block::whole:
            out += report_block(path, cert, days);
            break;
        case block::lone_separator:
            out += separator;
            break;
        case block::empty_cert:
            out += empty_report_block(path);
            break;
        case block::bare_fingerprint:
            out += report_block(path, bare, days);
            break;
        case block::days_unknown:
            out += report_block(path, cert, "Certificate has expired.\n");
            break;
        }
    }
    return out + c.tail;
}

class InspectFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(InspectFault, PrintsWhatIsRuledAndEndsWithZero)
{
    const fault_case &c = GetParam();
    scratch_dir dir;
    made_cert cert = make_cert(400L * 86400 + 12 * 3600, "/O=Acme/CN=Acme Root CA 1");
    for (int i = 0; i < 3; ++i)
        write_file(dir / ("ca-" + std::to_string(i)), cert.pem);
    if (c.undecodable_first)
        write_file(dir / "ca-0", undecodable_pem);
    run_options options;
    options.cwd = dir.path();
    options.preload = FAULT_SHIM_PATH;
    options.env = {std::string("FAULT_FUNC=") + c.func, "FAULT_NTH=" + std::to_string(c.nth)};
    run_result r = run_program(c.program, c.args, options);
    EXPECT_EQ(r.out, expected(c, cert));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

const std::vector<std::string> report = {"ca-0"};
const std::vector<std::string> check = {"-c", "24", "ca-0"};
const std::vector<std::string> series = {"ca"};
const std::string none_found = "No CA Certificates found.\n";
using b = block;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Calls, InspectFault,
    ::testing::Values(
        // The certificate object cannot be made: the lone separator, result 0.
        fault_case{"idstat_X509_new", idstat, report, "X509_new", 1, {b::lone_separator}, ""},
        fault_case{"rootlist_X509_new_first", rootlist, series, "X509_new", 1,
                   {b::lone_separator}, none_found},
        fault_case{"rootlist_X509_new_second", rootlist, series, "X509_new", 2,
                   {b::whole, b::lone_separator}, ""},
        // The fresh object for an undecodable file cannot be made either.
        fault_case{"idstat_X509_new_after_undecodable", idstat, report, "X509_new", 2,
                   {b::lone_separator}, "", true},
        // No memory for a name: the block stops at its separator instead of
        // showing text that is not the name, and rootlist ends there.
        fault_case{"idstat_X509_NAME_oneline_subject", idstat, report, "X509_NAME_oneline", 1,
                   {b::lone_separator}, ""},
        fault_case{"idstat_X509_NAME_oneline_issuer", idstat, report, "X509_NAME_oneline", 2,
                   {b::lone_separator}, ""},
        fault_case{"rootlist_X509_NAME_oneline_first", rootlist, series, "X509_NAME_oneline", 1,
                   {b::lone_separator}, none_found},
        fault_case{"rootlist_X509_NAME_oneline_second_issuer", rootlist, series,
                   "X509_NAME_oneline", 4, {b::whole, b::lone_separator}, ""},
        // Without a stream over stdout no block is printed, and none is claimed.
        fault_case{"idstat_BIO_new_fp", idstat, report, "BIO_new_fp", 1, {}, ""},
        fault_case{"rootlist_BIO_new_fp_first", rootlist, series, "BIO_new_fp", 1, {},
                   none_found},
        fault_case{"rootlist_BIO_new_fp_third", rootlist, series, "BIO_new_fp", 3,
                   {b::whole, b::whole}, ""},
        // A file that cannot be opened.
        fault_case{"idstat_BIO_new_file", idstat, report, "BIO_new_file", 1, {}, ""},
        fault_case{"idstat_check_BIO_new_file", idstat, check, "BIO_new_file", 1, {},
                   "INVALID\n"},
        fault_case{"rootlist_BIO_new_file_second", rootlist, series, "BIO_new_file", 2,
                   {b::whole}, ""},
        // A read that fails leaves the object empty; the listing goes on.
        fault_case{"idstat_PEM_read_bio_X509", idstat, report, "PEM_read_bio_X509", 1,
                   {b::empty_cert}, ""},
        fault_case{"idstat_check_PEM_read_bio_X509", idstat, check, "PEM_read_bio_X509", 1, {},
                   "INVALID\n"},
        fault_case{"rootlist_PEM_read_bio_X509_second", rootlist, series, "PEM_read_bio_X509", 2,
                   {b::whole, b::empty_cert, b::whole}, ""},
        // No MD5 (a system that admits approved algorithms only): the bare
        // label, and no digest call with a null digest.
        fault_case{"idstat_EVP_get_digestbyname", idstat, report, "EVP_get_digestbyname", 1,
                   {b::bare_fingerprint}, ""},
        fault_case{"rootlist_EVP_get_digestbyname_second", rootlist, series,
                   "EVP_get_digestbyname", 2, {b::whole, b::bare_fingerprint, b::whole}, ""},
        fault_case{"idstat_X509_digest", idstat, report, "X509_digest", 1,
                   {b::bare_fingerprint}, ""},
        // The time to the expiry cannot be computed.
        fault_case{"idstat_ASN1_TIME_diff", idstat, report, "ASN1_TIME_diff", 1,
                   {b::days_unknown}, ""},
        fault_case{"idstat_check_ASN1_TIME_diff", idstat, check, "ASN1_TIME_diff", 1, {},
                   "INVALID\n"},
        fault_case{"rootlist_ASN1_TIME_diff_second", rootlist, series, "ASN1_TIME_diff", 2,
                   {b::whole, b::days_unknown, b::whole}, ""}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

} // namespace
