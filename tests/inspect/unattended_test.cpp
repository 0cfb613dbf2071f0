// idstat and rootlist started from a terminal, on a certificate block that
// asks for a pass phrase: they must finish at once, print only their own
// lines, and never prompt on the terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

const long day = 86400;
const std::string days_line = "Certificate expires in 400 days.\n";

struct cert_file {
    std::string name;
    bool encrypted; // the certificate's block with encryption headers
};

struct terminal_case {
    const char *label;
    const char *program;
    std::vector<std::string> args;
    std::vector<cert_file> files;
    bool state_word; // idstat -c: the one word INVALID instead of blocks
};

void PrintTo(const terminal_case &c, std::ostream *os)
{
    *os << c.label;
}

class FromATerminal : public ::testing::TestWithParam<terminal_case> {};

TEST_P(FromATerminal, AnEncryptedBlockNeverPrompts)
{
    const terminal_case &c = GetParam();
    scratch_dir dir;
    made_cert good = make_cert(400 * day + 3600, "/C=DE/O=Acme Devices/CN=Acme Root CA 1");
    // The encrypted block is reported as a file without a certificate, and a
    // series goes on past it.
    std::string expected = c.state_word ? "INVALID\n" : "";
    for (const cert_file &f : c.files) {
        write_file(dir / f.name, f.encrypted ? with_encryption_headers(good.pem) : good.pem);
        if (!c.state_word)
            expected +=
                f.encrypted ? empty_report_block(f.name) : report_block(f.name, good, days_line);
    }
    run_options options;
    options.cwd = dir.path();
    options.terminal = true;
    options.timeout_seconds = 60; // a prompt waits for ever; a run takes milliseconds
    run_result r = run_program(c.program, c.args, options);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.terminal, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FromATerminal,
    ::testing::Values(
        terminal_case{"idstat_report", IDSTAT_PATH, {"dev.pem"}, {{"dev.pem", true}}, false},
        terminal_case{
            "idstat_state", IDSTAT_PATH, {"-c", "24", "dev.pem"}, {{"dev.pem", true}}, true},
        terminal_case{"rootlist_alone", ROOTLIST_PATH, {"ca"}, {{"ca-0", true}}, false},
        terminal_case{"rootlist_mid_series",
                      ROOTLIST_PATH,
                      {"ca"},
                      {{"ca-0", false}, {"ca-1", true}, {"ca-2", false}},
                      false}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
