// Every program's main paths under valgrind's memcheck: no definite leak, no
// invalid access, no use of uninitialised memory.  The exit status valgrind
// reports for any such error is one no program uses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cert_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

const int memcheck_error = 99;
const long day = 24 * 3600;

struct memcheck_case {
    const char *label;
    const char *program;
    std::vector<std::string> args; // "@" stands for the scratch directory
    int status;
    const char *generator = nullptr; // poolfeed's stand-in generator, in the scratch directory
};

void PrintTo(const memcheck_case &c, std::ostream *os)
{
    *os << c.label;
}

// The files the cases work on: a good certificate, one that is no
// certificate, a short CA series, devices for poolfeed (a healthy generator
// and a stuck one), and a key directory.
void lay_out(const scratch_dir &dir)
{
    made_cert good = make_cert(90 * day + 3600, "/O=Acme/CN=dev.example", "/O=Acme/CN=Acme CA");
    write_file(dir / "device.pem", good.pem);
    write_file(dir / "undecodable.pem", undecodable_pem);
    write_file(dir / "ca-0", good.pem);
    write_file(dir / "ca-1", plain_text);
    write_file(dir / "ca-2", good.pem);
    std::mt19937 random(1);
    std::string healthy(20000, '\0');
    for (char &c : healthy)
        c = static_cast<char>(random() & 0xff);
    write_file(dir / "hwrng", healthy);
    write_file(dir / "stuck", std::string(20000, 'r'));
    write_file(dir / "quality", "");
    write_file(dir / "pool", "");
}

std::string program_path(const std::string &name)
{
    if (name == "keyreq")
        return KEYREQ_PATH;
    if (name == "idstat")
        return IDSTAT_PATH;
    if (name == "rootlist")
        return ROOTLIST_PATH;
    return POOLFEED_PATH;
}

class Memcheck : public ::testing::TestWithParam<memcheck_case> {};

TEST_P(Memcheck, RunsCleanUnderMemcheck)
{
    std::string why_not;
    std::string valgrind = memcheck_tool(&why_not);
    if (valgrind.empty())
        GTEST_SKIP() << why_not;
    const memcheck_case &c = GetParam();
    scratch_dir dir;
    lay_out(dir);

    std::vector<std::string> args{"-q",
                                  "--error-exitcode=" + std::to_string(memcheck_error),
                                  "--leak-check=full",
                                  "--errors-for-leak-kinds=definite",
                                  "--show-leak-kinds=definite",
                                  "--track-origins=yes",
                                  program_path(c.program)};
    for (std::string a : c.args) {
        if (a.rfind('@', 0) == 0)
            a = dir.path() + a.substr(1);
        args.push_back(a);
    }
    run_options options;
    if (c.generator) {
        options.preload = FAKE_DEVICE_PATH;
        options.env = {"FAKE_HWRNG_FILE=" + (dir / c.generator), "FAKE_POOL_FILE=" + (dir / "pool"),
                       "FAKE_QUALITY_FILE=" + (dir / "quality")};
    }
    run_result r = run_program(valgrind, args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    MainPaths, Memcheck,
    ::testing::Values(
        memcheck_case{"keyreq_full_request", "keyreq", {"@", "O=Acme,CN=dev.example", "pw"}, 0},
        memcheck_case{"keyreq_refused_subject", "keyreq", {"@", "O=Acme,bogus=x"}, 255},
        memcheck_case{"keyreq_usage", "keyreq", {}, 255},
        memcheck_case{"idstat_report", "idstat", {"@/device.pem"}, 0},
        memcheck_case{"idstat_report_no_certificate", "idstat", {"@/undecodable.pem"}, 0},
        memcheck_case{"idstat_state", "idstat", {"-c", "24", "@/device.pem"}, 0},
        memcheck_case{"idstat_state_no_certificate", "idstat", {"-c", "24", "@/undecodable.pem"},
                      0},
        memcheck_case{"idstat_missing", "idstat", {"@/absent.pem"}, 0},
        memcheck_case{"rootlist_series", "rootlist", {"@/ca"}, 0},
        memcheck_case{"rootlist_none", "rootlist", {"@/absent"}, 0},
        memcheck_case{"poolfeed_feed", "poolfeed", {}, 0, "hwrng"},
        memcheck_case{"poolfeed_stuck_generator", "poolfeed", {}, 255, "stuck"}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

} // namespace
