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

// One file that must be refused. The test builds the file from the sound lines and text, so the
// number that opens line counts lines of the whole file from 1: with the three sound lines kept,
// the first added one is 4.
struct settings_case {
    const char *name;
    std::string text; // lines after the sound ones; "!NAME" first removes NAME's line
    std::string line; // what follows "Settings: <file>:"
};

// The smallest file that gets past the settings checks: the table below shows a refusal for
// leaving out each of these three. The expected line numbers rest on there being exactly three
// lines, each ended by a newline, so a line added here shifts nearly every number in the table.
const std::string sound = "RENEW_SUBJECT=CN=%h\n"
                          "RENEW_SEND=/usr/libexec/devcred/send-cfssl -u https://ca.example\n"
                          "RENEW_CA_SERIES=/etc/devcred/roots/ca\n";

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const settings_case &c, std::ostream *os)
{
    *os << c.name;
}

class settings_refused : public ::testing::TestWithParam<settings_case> {};

TEST_P(settings_refused, with_a_line)
{
    const settings_case &c = GetParam();
    scratch_dir work;
    std::string text = sound + c.text;
    if (c.text.size() > 1 && c.text[0] == '!') {
        // "!NAME" and maybe lines after it: the sound lines without NAME's,
        // then those lines.
        size_t end = c.text.find('\n');
        // Without a newline, end is npos and substr takes all that follows the '!'. For
        // "!RENEW_SEND\nRENEW_SEND=send-cfssl -u x\n" the newline is at 11, so the 10 characters
        // from 1 on give RENEW_SEND.
        std::string name = c.text.substr(1, end == std::string::npos ? end : end - 1);
        // NAME must be one of the sound settings. For any other name at is npos, both substr calls
        // below then return the whole of sound, and the file would hold its lines twice.
        size_t at = sound.find(name + "=");
        text = sound.substr(0, at) + sound.substr(sound.find('\n', at) + 1) +
               (end == std::string::npos ? "" : c.text.substr(end + 1));
    }
    write_file(work / "settings", text);
    // The mode is set outright, whatever the umask left: a file that its group may write is
    // refused before its lines are read, and the output would then name no line.
    chmod((work / "settings").c_str(), 0644);
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    // The whole output is compared, so a second complaint or any extra text fails the case too.
    EXPECT_EQ(r.out, "Settings: " + (work / "settings") + ":" + c.line + "\n");
    EXPECT_EQ(r.status, RENEW_USAGE);
}

// Where two settings clash, the number tells which line is blamed. RENEW_MARGIN is named at 5 when
// it comes after RENEW_HOURS and at 4 when it comes before, so the two can only be compared once
// both have been read. A margin equal to the hours, 100 against 100, is already refused.
INSTANTIATE_TEST_SUITE_P(
    bad, settings_refused,
    ::testing::Values(
        settings_case{"unknown", "RENEW_COLOUR=blue\n", "4: unknown setting RENEW_COLOUR"},
        settings_case{"no_equals", "RENEW_TPM\n", "4: not NAME=value"},
        settings_case{"twice", "RENEW_SUBJECT=CN=x\n", "4: RENEW_SUBJECT: set twice"},
        settings_case{"quoted", "RENEW_DIRECTORY=\"/var/lib/devcred\"\n",
                      "4: RENEW_DIRECTORY: quotes are not read here; write the value bare"},
        settings_case{"single_quoted", "RENEW_SPREAD='60'\n",
                      "4: RENEW_SPREAD: quotes are not read here; write the value bare"},
        settings_case{"blank_before_equals", "RENEW_HOURS =5\n",
                      "4: blanks around '=' are not read here; write NAME=value"},
        settings_case{"blank_after_equals", "RENEW_HOURS= 5\n",
                      "4: blanks around '=' are not read here; write NAME=value"},
        settings_case{"number_beyond_32_bits", "RENEW_TIMEOUT=2147483648\n",
                      "4: RENEW_TIMEOUT: not a whole number from 1 to 2147483647: 2147483648"},
        settings_case{"number_far_beyond", "RENEW_HOURS=9223372036854775808\n",
                      "4: RENEW_HOURS: not a whole number from 0 to 2147483647: "
                      "9223372036854775808"},
        settings_case{"bad_hours", "RENEW_HOURS=30d\n",
                      "4: RENEW_HOURS: not a whole number from 0 to 2147483647: 30d"},
        settings_case{"negative_spread", "RENEW_SPREAD=-1\n",
                      "4: RENEW_SPREAD: not a whole number from 0 to 2147483647: -1"},
        settings_case{"zero_timeout", "RENEW_TIMEOUT=0\n",
                      "4: RENEW_TIMEOUT: not a whole number from 1 to 2147483647: 0"},
        settings_case{"tpm_word", "RENEW_TPM=true\n", "4: RENEW_TPM: not yes or no: true"},
        // The key is in the TPM or in a PKCS#11 token, never both; the URI
        // names its module and its PIN file.
        settings_case{"pkcs11_and_tpm",
                      "RENEW_PKCS11=pkcs11:token=a?module-path=/m.so&pin-source=file:/pin\n"
                      "RENEW_TPM=yes\n",
                      "5: RENEW_PKCS11 and RENEW_TPM=yes: the key is in one of them"},
        settings_case{"pkcs11_not_a_uri", "RENEW_PKCS11=/dev/token\n",
                      "4: RENEW_PKCS11: not a pkcs11: URI with module-path and pin-source=file: "
                      "(not a pkcs11: URI): /dev/token"},
        settings_case{"pkcs11_no_module", "RENEW_PKCS11=pkcs11:token=a?pin-source=file:/pin\n",
                      "4: RENEW_PKCS11: not a pkcs11: URI with module-path and pin-source=file: "
                      "(no module-path): pkcs11:token=a?pin-source=file:/pin"},
        settings_case{"pkcs11_pin_not_a_file_uri",
                      "RENEW_PKCS11=pkcs11:token=a?module-path=/m.so&pin-source=/pin\n",
                      "4: RENEW_PKCS11: not a pkcs11: URI with module-path and pin-source=file: "
                      "(no pin-source=file:): pkcs11:token=a?module-path=/m.so&pin-source=/pin"},
        settings_case{"relative_directory", "RENEW_DIRECTORY=devcred\n",
                      "4: RENEW_DIRECTORY: not an absolute path: devcred"},
        settings_case{"missing_send", "!RENEW_SEND", "2: RENEW_SEND: not set"},
        // No window left to draw the renewal instant in, whichever line
        // comes first.
        settings_case{"margin_as_long_as_the_window", "RENEW_HOURS=100\nRENEW_MARGIN=100\n",
                      "5: RENEW_MARGIN: not less than RENEW_HOURS (100)"},
        settings_case{"margin_before_the_hours", "RENEW_MARGIN=200\nRENEW_HOURS=100\n",
                      "4: RENEW_MARGIN: not less than RENEW_HOURS (100)"},
        settings_case{"interval_below_a_minute", "RENEW_INTERVAL=59\n",
                      "4: RENEW_INTERVAL: not a whole number from 60 to 2147483647: 59"},
        settings_case{"missing_subject", "!RENEW_SUBJECT", "2: RENEW_SUBJECT: not set"},
        settings_case{"missing_ca_series", "!RENEW_CA_SERIES", "2: RENEW_CA_SERIES: not set"},
        settings_case{"relative_send_command", "!RENEW_SEND\nRENEW_SEND=send-cfssl -u x\n",
                      "3: RENEW_SEND: the command must start with an absolute path: "
                      "send-cfssl -u x"}),
    [](const ::testing::TestParamInfo<settings_case> &info) {
        // The name becomes the end of the test's name, as in
        // bad/settings_refused.with_a_line/twice, so it must be unique in the table and hold only
        // letters, digits and underscores.
        return std::string(info.param.name);
    });

struct mode_case {
    const char *name;
    mode_t mode;
    bool read; // false: refused before any line is read
};

void PrintTo(const mode_case &c, std::ostream *os)
{
    *os << c.name;
}

class settings_mode : public ::testing::TestWithParam<mode_case> {};

// The file names a command that runs as root: one that anyone but its owner
// may write is not read at all.  A file that is read reaches the key
// directory, which here does not exist.
TEST_P(settings_mode, decides_whether_the_file_is_read)
{
    const mode_case &c = GetParam();
    scratch_dir work;
    // The settings are sound but for a key directory that is never made, so a run that accepts the
    // file stops there, with a message that cannot be taken for a refusal of the file.
    write_file(work / "settings", sound + "RENEW_DIRECTORY=" + (work / "none") + "\n");
    // Done after the write, since chmod ignores the umask and gives exactly the mode of the case.
    chmod((work / "settings").c_str(), c.mode);
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    if (c.read) {
        EXPECT_EQ(r.out, "Key directory " + (work / "none") + ": No such file or directory\n");
        EXPECT_EQ(r.status, RENEW_LOCAL);
    } else {
        // No line number follows the path here, unlike the refusals of a single setting: the file
        // is turned down as a whole.
        EXPECT_EQ(r.out, "Settings: cannot read " + (work / "settings") +
                             ": not a regular file that only its owner (root) may write\n");
        EXPECT_EQ(r.status, RENEW_USAGE);
    }
}

// The refused modes each have a bit of 022 set and the accepted ones have none: 0644 & 022 is 0,
// while 0620 & 022 is 020. Reading by others is no ground for refusal.
INSTANTIATE_TEST_SUITE_P(modes, settings_mode,
                         ::testing::Values(mode_case{"owner_alone", 0600, true},
                                           mode_case{"readable_by_all", 0644, true},
                                           mode_case{"group_writable", 0664, false},
                                           mode_case{"group_write_alone", 0620, false},
                                           mode_case{"world_writable", 0666, false}),
                         [](const ::testing::TestParamInfo<mode_case> &info) {
                             return std::string(info.param.name);
                         });

struct read_case {
    const char *name;
    // A placeholder is needed because the scratch directory's path is known only once the test
    // runs, after the table's text has been written.
    std::string text; // the whole file; @KEYDIR@ stands for a key directory that does not exist
};

void PrintTo(const read_case &c, std::ostream *os)
{
    *os << c.name;
}

class settings_read : public ::testing::TestWithParam<read_case> {};

// Files that are read as the sound ones: the run goes on to the key
// directory, named as the file gives it, with nothing of a line end in it.
TEST_P(settings_read, as_written)
{
    const read_case &c = GetParam();
    scratch_dir work;
    std::string text = c.text;
    // The 8 is the length of "@KEYDIR@". The search resumes at the start of the path just put in,
    // so that path must not contain the placeholder itself, or the loop would not end.
    for (size_t at = 0; (at = text.find("@KEYDIR@", at)) != std::string::npos;)
        text.replace(at, 8, work / "none");
    write_file(work / "settings", text);
    chmod((work / "settings").c_str(), 0644);
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"});
    // The exact match shows that the CR of the crlf case and the two blanks after the directory in
    // the indented case are dropped from the value; either would otherwise appear before the
    // colon.
    EXPECT_EQ(r.out, "Key directory " + (work / "none") + ": No such file or directory\n");
    EXPECT_EQ(r.status, RENEW_LOCAL);
}

// The crlf case spells out the three sound lines itself, because sound ends its lines in LF alone.
// 2147483647 is the top of the accepted range, the neighbour of the 2147483648 refused above.
INSTANTIATE_TEST_SUITE_P(
    files, settings_read,
    ::testing::Values(
        // Edited on another system: every line ends in CR LF.
        read_case{"crlf", "RENEW_SUBJECT=CN=%h\r\nRENEW_SEND=/usr/libexec/devcred/send-cfssl -u "
                          "https://ca.example\r\nRENEW_CA_SERIES=/etc/devcred/roots/ca\r\n"
                          "RENEW_DIRECTORY=@KEYDIR@\r\n"},
        read_case{"indented_and_commented", "# settings\n  RENEW_HOURS=5\n\t# more\n" + sound +
                                                "RENEW_DIRECTORY=@KEYDIR@  \n"},
        read_case{"the_largest_numbers", sound +
                                             "RENEW_DIRECTORY=@KEYDIR@\nRENEW_HOURS=2147483647\n"
                                             "RENEW_TIMEOUT=2147483647\n"}),
    [](const ::testing::TestParamInfo<read_case> &info) { return std::string(info.param.name); });

TEST(settings, a_bad_command_line_prints_the_usage)
{
    // No settings file is made or named, so the answer must come from the command line alone. The
    // status is the same as for refused settings.
    run_result r = run_program(DEVCRED_RENEW_PATH, {"-x"});
    EXPECT_EQ(r.out, RENEW_USAGE_LINE);
    EXPECT_EQ(r.status, RENEW_USAGE);
}

} // namespace

namespace {

// The settings are in order and the fault lies in the machine's state, so the status is
// RENEW_LOCAL and not RENEW_USAGE, and the message names the directory instead of a line of the
// file.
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
