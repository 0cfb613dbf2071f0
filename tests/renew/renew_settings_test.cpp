// The settings file: what devcred-renew refuses, each with its line and
// status 2, before it touches anything.
#include <sys/stat.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "renew_lines.h"
#include "run_program.h"
#include "scratch.h"

namespace {

// One broken file and the complaint it must draw. The name also becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct settings_case {
    const char *name;
    std::string text; // lines after the sound ones; "!" removes the name after it
    std::string line; // what follows "Settings: <file>:"
};

const std::string sound = "RENEW_SUBJECT=CN=%h\n"
                          "RENEW_SEND=/usr/libexec/devcred/send-cfssl -u https://ca.example\n"
                          "RENEW_CA_SERIES=/etc/devcred/roots/ca\n";

// GoogleTest finds this by the argument's type and prints the name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const settings_case &c, std::ostream *os)
{
    *os << c.name;
}

class settings_refused : public ::testing::TestWithParam<settings_case> {};

// The whole output is compared, so a second complaint or any further progress message would fail
// the case too.
TEST_P(settings_refused, with_a_line)
{
    const settings_case &c = GetParam();
    scratch_dir work;
    std::string text = sound + c.text;
    if (c.text.size() > 1 && c.text[0] == '!') {
        std::string name = c.text.substr(1);
        size_t at = sound.find(name + "=");
        text = sound.substr(0, at) + sound.substr(sound.find('\n', at) + 1);
    }
    write_file(work / "settings", text);
    // Sets the mode outright, whatever the umask, because a file that others may write is refused
    // before its lines are read.
    chmod((work / "settings").c_str(), 0644);
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    EXPECT_EQ(r.out, "Settings: " + (work / "settings") + ":" + c.line + "\n");
    EXPECT_EQ(r.status, RENEW_USAGE);
}

INSTANTIATE_TEST_SUITE_P(
    bad, settings_refused,
    ::testing::Values(
        settings_case{"unknown", "RENEW_COLOUR=blue\n", "4: unknown setting RENEW_COLOUR"},
        settings_case{"no_equals", "RENEW_TPM\n", "4: not NAME=value"},
        settings_case{"twice", "RENEW_SUBJECT=CN=x\n", "4: RENEW_SUBJECT: set twice"},
        settings_case{"quoted", "RENEW_DIRECTORY=\"/var/lib/devcred\"\n",
                      "4: RENEW_DIRECTORY: quotes are not read here; write the value bare"},
        settings_case{"bad_hours", "RENEW_HOURS=30d\n",
                      "4: RENEW_HOURS: not a whole number from 0 to 2147483647: 30d"},
        settings_case{"negative_spread", "RENEW_SPREAD=-1\n",
                      "4: RENEW_SPREAD: not a whole number from 0 to 2147483647: -1"},
        settings_case{"zero_timeout", "RENEW_TIMEOUT=0\n",
                      "4: RENEW_TIMEOUT: not a whole number from 1 to 2147483647: 0"},
        settings_case{"tpm_word", "RENEW_TPM=true\n", "4: RENEW_TPM: not yes or no: true"},
        settings_case{"relative_directory", "RENEW_DIRECTORY=devcred\n",
                      "4: RENEW_DIRECTORY: not an absolute path: devcred"},
        settings_case{"missing_send", "!RENEW_SEND", "2: RENEW_SEND: not set"}),
    [](const ::testing::TestParamInfo<settings_case> &info) {
        return std::string(info.param.name);
    });

// The file is written whole here, since adding RENEW_SEND to the sound lines would be refused as
// set twice before its path mattered.
TEST(settings, a_relative_send_command_is_refused)
{
    scratch_dir work;
    write_file(work / "settings", "RENEW_SUBJECT=CN=x\nRENEW_SEND=send-cfssl -u x\n");
    chmod((work / "settings").c_str(), 0644);
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    EXPECT_EQ(r.out, "Settings: " + (work / "settings") +
                         ":2: RENEW_SEND: the command must start with an absolute path: "
                         "send-cfssl -u x\n");
    EXPECT_EQ(r.status, RENEW_USAGE);
}

// The file names a command that runs as root: one that others may write is
// not read at all.
TEST(settings, a_file_others_may_write_is_refused)
{
    scratch_dir work;
    write_file(work / "settings", sound);
    // The content is sound, so the mode alone brings the refusal. The message has no line number,
    // as it concerns the file and not a setting.
    chmod((work / "settings").c_str(), 0666);
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    EXPECT_EQ(r.out, "Settings: cannot read " + (work / "settings") +
                         ": not a regular file that only its owner (root) may write\n");
    EXPECT_EQ(r.status, RENEW_USAGE);
}

TEST(settings, a_bad_command_line_prints_the_usage)
{
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-x"});
    EXPECT_EQ(r.out, RENEW_USAGE_LINE);
    EXPECT_EQ(r.status, RENEW_USAGE);
}

} // namespace

namespace {

// The settings are all valid here, so the run gets past them and fails on the directory, which was
// never made. That is reported with RENEW_LOCAL, not with the RENEW_USAGE of a bad settings file.
TEST(settings, a_missing_key_directory_is_named)
{
    scratch_dir work;
    write_file(work / "settings", sound + "RENEW_DIRECTORY=" + (work / "none") + "\n");
    chmod((work / "settings").c_str(), 0644);
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    EXPECT_EQ(r.out, "Key directory " + (work / "none") + ": No such file or directory\n");
    EXPECT_EQ(r.status, RENEW_LOCAL);
}

} // namespace
