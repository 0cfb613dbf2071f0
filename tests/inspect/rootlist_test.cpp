// rootlist over series of CA certificate files: which blocks it prints, in
// which order, where it stops, and status 0 in every case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cert_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

const long day = 86400;
const std::string usage = "usage: rootlist <basefilename>\n";
const std::string none_found = "No CA Certificates found.\n";
const std::string days_line = "Certificate expires in 400 days.\n";

run_result rootlist(const scratch_dir &dir, const std::vector<std::string> &args)
{
    run_options options;
    options.cwd = dir.path();
    return run_program(ROOTLIST_PATH, args, options);
}

TEST(RootlistUsage, WrongNumberOfArgumentsTouchesNoFile)
{
    scratch_dir dir;
    write_file(dir / "ca-0", make_cert(400 * day, "/CN=Acme Root CA 0").pem);
    for (const auto &args :
         std::vector<std::vector<std::string>>{{}, {"ca", "ca"}, {"ca", "x", "y"}}) {
        run_result r = rootlist(dir, args);
        EXPECT_EQ(r.out, usage) << args.size() << " arguments";
        EXPECT_EQ(r.status, 0);
    }
}

// --- series -----------------------------------------------------------------

enum class holds { cert, empty, text, undecodable };

struct series_case {
    const char *label;
    std::string base;           // as given, relative to the working directory
    std::map<int, holds> files; // index to what its file holds
    std::vector<int> listed;    // the indexes whose blocks are printed, in order
    bool none_found;
    std::vector<std::string> others = {}; // more files, each holding a certificate
    bool absolute = false;                // the base is given with the directory's full path
};

void PrintTo(const series_case &c, std::ostream *os)
{
    *os << c.label;
}

class RootlistSeries : public ::testing::TestWithParam<series_case> {};

TEST_P(RootlistSeries, ListsUpToTheFirstFileThatCannotBeReported)
{
    const series_case &c = GetParam();
    scratch_dir dir;
    std::string base = c.absolute ? dir / c.base : c.base;
    std::map<int, made_cert> certs;
    for (const auto &[index, what] : c.files) {
        std::string path = dir / (c.base + "-" + std::to_string(index));
        switch (what) {
        case holds::cert:
            certs[index] = make_cert(400 * day + 12 * 3600,
                                     "/O=Acme/CN=Acme Root CA " + std::to_string(index));
            write_file(path, certs[index].pem);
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
        }
    }
    for (const auto &name : c.others)
        write_file(dir / name, make_cert(400 * day, "/CN=not of the series").pem);

    std::string want;
    for (int index : c.listed) {
        std::string path = base + "-" + std::to_string(index);
        want += certs.count(index) ? report_block(path, certs[index], days_line)
                                   : empty_report_block(path);
    }
    if (c.none_found)
        want += none_found;
    run_result r = rootlist(dir, {base});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

std::map<int, holds> certs_up_to(int last)
{
    std::map<int, holds> files;
    for (int i = 0; i <= last; ++i)
        files[i] = holds::cert;
    return files;
}

std::vector<int> up_to(int last)
{
    std::vector<int> indexes;
    for (int i = 0; i <= last; ++i)
        indexes.push_back(i);
    return indexes;
}

const holds cert = holds::cert;
// Names past 198 characters are formed whole.  Cut at 198, a base of 196
// would give index 10 the name of index 1, and a base of 200 would give every
// index the name made of its first 198 characters (the file "others" adds).
const std::string base196(196, 'b');
const std::string base200(200, 'b');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Series, RootlistSeries,
    ::testing::Values(
        series_case{"gap_after_1", "ca", {{0, cert}, {1, cert}, {3, cert}}, {0, 1}, false},
        series_case{"twelve_in_index_order", "ca", certs_up_to(11), up_to(11), false},
        series_case{"index_0_missing", "ca", {{1, cert}, {2, cert}}, {}, true},
        series_case{"nothing_at_all", "ca", {}, {}, true},
        series_case{"empty_file_in_the_middle",
                    "ca",
                    {{0, cert}, {1, holds::empty}, {2, cert}},
                    {0, 1, 2},
                    false},
        series_case{"no_certificate_in_the_middle",
                    "ca",
                    {{0, cert}, {1, holds::text}, {2, holds::undecodable}, {3, cert}},
                    {0, 1, 2, 3},
                    false},
        series_case{"no_certificate_at_index_0", "ca", {{0, holds::undecodable}, {1, cert}},
                    {0, 1}, false},
        series_case{"empty_base_name", "", {{0, cert}, {1, cert}}, {0, 1}, false},
        series_case{"base_in_a_directory", "certs/ca", {}, {}, true, {"certs-0"}},
        series_case{"absolute_base", "ca", {{0, cert}, {1, cert}}, {0, 1}, false, {}, true},
        series_case{"base_of_196", base196, certs_up_to(11), up_to(11), false},
        series_case{"base_of_200", base200, {{0, cert}, {1, cert}}, {0, 1}, false,
                    {base200.substr(0, 198)}},
        series_case{"base_of_200_index_0_missing", base200, {}, {}, true,
                    {base200.substr(0, 198)}},
        // Beyond what the file system takes in one name: no file can be opened.
        series_case{"base_too_long_for_a_name", std::string(300, 'b'), {}, {}, true}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// --- memory -----------------------------------------------------------------

// The report is made once per file: whatever one call leaks, a long series
// multiplies.
TEST(RootlistMemory, LongSeriesUnderMemcheckHasNoLeakAndNoBadAccess)
{
    std::string why_not;
    std::string valgrind = memcheck_tool(&why_not);
    if (valgrind.empty())
        GTEST_SKIP() << why_not;
    scratch_dir dir;
    const int count = 300;
    made_cert cert = make_cert(400 * day + 12 * 3600, "/O=Acme/CN=Acme Root CA");
    std::string want;
    for (int i = 0; i < count; ++i) {
        std::string name = "ca-" + std::to_string(i);
        // Every tenth file holds no certificate, and every tenth but one a
        // block that cannot be decoded: the paths that drop the object.
        if (i % 10 == 3) {
            write_file(dir / name, plain_text);
            want += empty_report_block(name);
        } else if (i % 10 == 7) {
            write_file(dir / name, undecodable_pem);
            want += empty_report_block(name);
        } else {
            write_file(dir / name, cert.pem);
            want += report_block(name, cert, days_line);
        }
    }
    run_options options;
    options.cwd = dir.path();
    run_result r = run_program(valgrind,
                               {"--quiet", "--error-exitcode=99", "--leak-check=full",
                                "--errors-for-leak-kinds=definite", ROOTLIST_PATH, "ca"},
                               options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == want) << "the output differs from the " << count << " blocks";
}

} // namespace
