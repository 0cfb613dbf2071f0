// keyreq as a script runs it: the files it leaves, its output and its status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/obj_mac.h>

#include "held_run.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

// These two names are fixed by the tests, so a run that named its files otherwise would fail the
// directory listings below.
const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";

// The first word in args is the base path, not the program's name. Fault and hold settings travel
// in options, so a plain call runs without the shim.
run_result keyreq(const std::vector<std::string> &args, const run_options &options = {})
{
    return run_program(KEYREQ_PATH, args, options);
}

// --- what a successful run writes -------------------------------------------

struct success_case {
    // It becomes part of the test's name through the lambda given to the instantiation, so it must
    // be unique in the table and hold only letters, digits and underscores.
    const char *label;
    std::vector<std::string> args; // after the base path
    // The output must equal this exactly; an empty string asks for a silent run.
    std::string out;
    // Order and repeats count: the row with two CN entries expects both of them, in the order
    // given, although only the last one supplies the alternative name.
    entries subject;
    // Kept apart from the password text because an empty password on the command line still prints
    // its length line, yet must put no password attribute in the request.
    bool has_password;
    std::string password;
    std::vector<std::string> alt_names; // empty: no extensions at all
};

// The test library finds this by argument lookup, so it must stay in the namespace of the type.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const success_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqSuccess : public ::testing::TestWithParam<success_case> {};

// One run serves each row. The files are checked from the outside in: the listing, then the key by
// itself, then the request against that key.
TEST_P(KeyreqSuccess, WritesMatchingKeyAndRequest)
{
    const success_case &c = GetParam();
    scratch_dir dir;
    std::vector<std::string> args{dir.path()};
    // The row's words follow the base path, so a row with one word runs keyreq with two arguments
    // and a row with a password runs it with three.
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = keyreq(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // The comparison is exact and in name order, drav-csr.req before drav-private.key, so a
    // leftover temporary also fails it.
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));

    key_info key = read_key(dir / key_name);
    EXPECT_TRUE(key.loaded);
    EXPECT_TRUE(key.pkcs1_plain);
    EXPECT_EQ(key.bits, 2048);
    EXPECT_EQ(key.exponent, 65537u);

    request_info req = read_request(dir / req_name, dir / key_name);
    // The test stops here if the request cannot be read, since the fields compared below would
    // then say nothing about keyreq.
    ASSERT_TRUE(req.loaded);
    EXPECT_TRUE(req.verifies);
    EXPECT_TRUE(req.matches_key);
    EXPECT_EQ(req.signature_nid, NID_sha1WithRSAEncryption);
    // Zero is how a certificate request encodes version 1.
    EXPECT_EQ(req.version, 0);
    EXPECT_EQ(req.subject, c.subject);
    EXPECT_TRUE(req.each_entry_own_rdn);
    EXPECT_EQ(req.has_password, c.has_password);
    EXPECT_EQ(req.password, c.password);
    // The extensions travel together in a single attribute. A row with a password and a CN
    // therefore expects 2, the typical row 1, and the empty subject 0.
    int attributes = (c.has_password ? 1 : 0) + (c.alt_names.empty() ? 0 : 1);
    EXPECT_EQ(req.attribute_count, attributes);
    if (c.alt_names.empty()) {
        EXPECT_EQ(req.extension_count, 0);
    } else {
        EXPECT_EQ(req.extension_count, 1);
        EXPECT_TRUE(req.alt_name_critical);
        EXPECT_EQ(req.alt_dns_names, c.alt_names);
        EXPECT_EQ(req.alt_other_names, 0);
    }
}

// The prefix has 11 characters and 44 times two more make 99, the longest field name accepted. It
// has to be a dotted number, because a 99-letter word is no known name and is refused for that
// reason instead.
const std::string oid99 = "1.3.6.1.4.1" + [] {
    std::string s;
    for (int i = 0; i < 44; ++i)
        s += ".1";
    return s;
}();
// This is the longest value accepted, and also what the overflow lines print: the first 99
// characters of a longer field.
const std::string text99(99, 'v');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Subjects, KeyreqSuccess,
    ::testing::Values(
        success_case{"typical",
                     {"C=DE,O=Acme Devices,CN=dev-0001.example.net"},
                     "",
                     {{"C", "DE"}, {"O", "Acme Devices"}, {"CN", "dev-0001.example.net"}},
                     false,
                     "",
                     {"dev-0001.example.net"}},
        success_case{"with_password",
                     {"CN=dev.example", "s3cret pass"},
                     keyreq_line(KEYREQ_PASSWORD_LENGTH, 11),
                     {{"CN", "dev.example"}},
                     true,
                     "s3cret pass",
                     {"dev.example"}},
        success_case{"empty_password", {"O=Acme", ""}, keyreq_line(KEYREQ_PASSWORD_LENGTH, 0),
                     {{"O", "Acme"}}, false, "", {}},
        success_case{"empty_subject", {""}, "", {}, false, "", {}},
        success_case{"no_cn_no_extensions", {"O=Acme,OU=Fleet"}, "", {{"O", "Acme"}, {"OU", "Fleet"}},
                     false, "", {}},
        success_case{"last_cn_wins",
                     {"CN=first.example,O=Acme,CN=second.example"},
                     "",
                     {{"CN", "first.example"}, {"O", "Acme"}, {"CN", "second.example"}},
                     false,
                     "",
                     {"second.example"}},
        success_case{"long_name_not_captured", {"commonName=dev.example"}, "",
                     {{"CN", "dev.example"}}, false, "", {}},
        success_case{"oid_not_captured", {"2.5.4.3=dev.example"}, "", {{"CN", "dev.example"}},
                     false, "", {}},
        success_case{"trailing_comma_ignored", {"O=Acme,"}, "", {{"O", "Acme"}}, false, "", {}},
        success_case{"spaces_kept",
                     {"O= Acme  Devices ,CN=a b"},
                     "",
                     {{"O", " Acme  Devices "}, {"CN", "a b"}},
                     false,
                     "",
                     {"a b"}},
        success_case{"equals_inside_value_kept", {"O=k=v=w"}, "", {{"O", "k=v=w"}}, false, "",
                     {}},
        success_case{"name_and_value_of_99",
                     {oid99 + "=" + text99},
                     "",
                     {{oid99, text99}},
                     false,
                     "",
                     {}}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// --- subject strings the run refuses ----------------------------------------

struct refused_case {
    const char *label;
    std::string subject;
    // The whole expected output, so a second message after the first failing field would fail the
    // row.
    std::string out;
};

void PrintTo(const refused_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqRefusedSubject : public ::testing::TestWithParam<refused_case> {};

// The key is written before the subject is read, so it stays, complete; the
// request of an earlier run is left alone.
TEST_P(KeyreqRefusedSubject, PrintsOneLineAndKeepsOldRequest)
{
    // No earlier key is laid out, so a key that loads afterwards can only come from this run. The
    // earlier request is plain text that no run would write, which makes any replacement visible.
    const refused_case &c = GetParam();
    scratch_dir dir;
    write_file(dir / req_name, "earlier request\n");
    run_result r = keyreq({dir.path(), c.subject});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(read_key(dir / key_name).loaded);
    EXPECT_EQ(read_file(dir / req_name), "earlier request\n");
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

// One character over the limit. The rows that place it last show that the overflow is noticed even
// when no comma or equals sign follows.
const std::string text100(100, 'v');
// Far over the limit, to show that the rest of the field is neither printed nor taken as a further
// field.
const std::string text150(150, 'v');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Subjects, KeyreqRefusedSubject,
    ::testing::Values(
        refused_case{"leading_comma", ",O=Acme", keyreq_line(KEYREQ_ADD_ENTRY, "", "")},
        refused_case{"doubled_comma", "O=Acme,,OU=x", keyreq_line(KEYREQ_ADD_ENTRY, "", "")},
        refused_case{"lone_comma", ",", keyreq_line(KEYREQ_ADD_ENTRY, "", "")},
        refused_case{"empty_name", "=value", keyreq_line(KEYREQ_ADD_ENTRY, "", "value")},
        refused_case{"no_equals", "O=Acme,CN", keyreq_line(KEYREQ_ADD_ENTRY, "CN", "")},
        refused_case{"empty_value", "CN=", keyreq_line(KEYREQ_ADD_ENTRY, "CN", "")},
        refused_case{"space_before_name", " CN=x", keyreq_line(KEYREQ_ADD_ENTRY, " CN", "x")},
        refused_case{"lower_case_cn_unknown", "cn=dev.example",
                     keyreq_line(KEYREQ_ADD_ENTRY, "cn", "dev.example")},
        refused_case{"unknown_name", "O=Acme,bogus=x", keyreq_line(KEYREQ_ADD_ENTRY, "bogus", "x")},
        refused_case{"cn_over_library_bound", "CN=" + std::string(65, 'c'),
                     keyreq_line(KEYREQ_ADD_ENTRY, "CN", std::string(65, 'c').c_str())},
        refused_case{"name_of_99_unknown", text99 + "=x",
                     keyreq_line(KEYREQ_ADD_ENTRY, text99.c_str(), "x")},
        refused_case{"name_of_100_at_end", "O=Acme," + text100,
                     keyreq_line(KEYREQ_NAME_OVERFLOW, text99.c_str())},
        refused_case{"name_of_150", text150 + "=x",
                     keyreq_line(KEYREQ_NAME_OVERFLOW, text99.c_str())},
        refused_case{"value_of_100_at_end", "O=Acme,description=" + text100,
                     keyreq_line(KEYREQ_VALUE_OVERFLOW, "description", text99.c_str())},
        refused_case{"value_of_150_then_more", "description=" + text150 + ",O=Acme",
                     keyreq_line(KEYREQ_VALUE_OVERFLOW, "description", text99.c_str())},
        refused_case{"first_failing_field_reported", "bogus=1," + text100 + "=2",
                     keyreq_line(KEYREQ_ADD_ENTRY, "bogus", "1")}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// --- command line and paths --------------------------------------------------

// An empty base would name the root directory.  The key generation is made
// to fail, so that a run that went past the usage check would print its line
// instead and could never write anywhere.
TEST(KeyreqCommandLine, WrongWordCountOrEmptyBasePrintsUsageAndTouchesNothing)
{
    scratch_dir dir;
    run_options options;
    // A file written under a relative name would land here and be caught by the listing below.
    options.cwd = dir.path();
    options.preload = FAULT_SHIM_PATH;
    // Only the function is named; which call fails and what it returns are left to the shim.
    options.env = {"FAULT_FUNC=RSA_generate_key_ex"};
    // Two or three words are the accepted counts. The first three lists break that rule, while the
    // last two have a right count and can be refused only for their empty base.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{},
                                               {dir.path()},
                                               {dir.path(), "CN=x", "pw", "extra"},
                                               {"", "CN=x"},
                                               {"", "CN=x", "pw"}}) {
        run_result r = keyreq(args, options);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, KEYREQ_USAGE);
        // The directory is the working directory in each round and also the base in two of them,
        // so one listing covers both places.
        EXPECT_TRUE(dir_entries(dir.path()).empty());
    }
}

TEST(KeyreqPaths, TrailingSlashWritesIntoThatDirectory)
{
    scratch_dir dir;
    run_result r = keyreq({dir.path() + "/", "O=Acme"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

// A base path far beyond any fixed buffer is used whole, never cut into the
// name of another file.
TEST(KeyreqPaths, LongBasePathIsUsedWhole)
{
    scratch_dir dir;
    std::string base = dir.path();
    // The length comes from nesting because a single name may not exceed the file system's own
    // limit. Each level adds 61 characters: a 20-character start reaches 386 after six levels and
    // stops at 447 after the seventh. Each parent must exist before its child, as mkdir makes one
    // level only.
    while (base.size() < 400) {
        base += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    }
    run_result r = keyreq({base, "CN=dev.example"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_key(base + "/" + key_name).loaded);
    EXPECT_TRUE(read_request(base + "/" + req_name, base + "/" + key_name).verifies);
}

TEST(KeyreqPaths, SecondRunReplacesBothFilesWithANewKey)
{
    scratch_dir dir;
    ASSERT_EQ(keyreq({dir.path(), "CN=one.example"}).status, 0);
    // The first key must be read before the second run, which puts its own key under the same
    // name.
    key_info first = read_key(dir / key_name);
    ASSERT_EQ(keyreq({dir.path(), "CN=two.example"}).status, 0);
    key_info second = read_key(dir / key_name);
    // Different moduli show a newly generated key, not the old one written again.
    EXPECT_NE(first.modulus_hex, second.modulus_hex);
    request_info req = read_request(dir / req_name, dir / key_name);
    EXPECT_TRUE(req.matches_key);
    // Only the second subject's name may appear, so the request too is from the second run.
    EXPECT_EQ(req.alt_dns_names, std::vector<std::string>{"two.example"});
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

// --- file modes --------------------------------------------------------------

struct umask_guard {
    // umask sets the new mask and returns the previous one, which the destructor puts back. The
    // mask belongs to the whole process and is inherited by programs started while the guard
    // lives.
    explicit umask_guard(mode_t mask) : old(umask(mask)) {}
    ~umask_guard() { umask(old); }
    mode_t old;
};

TEST(KeyreqModes, KeyIsPrivateWhateverTheUmaskRequestFollowsIt)
{
    // The last mask takes away even the owner's write permission. A key merely created with mode
    // 0600 would end up as 0400 under it, so this round shows that the key's mode does not depend
    // on the mask.
    for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
        scratch_dir dir;
        write_file(dir / key_name, "earlier key\n");
        // The earlier key is readable by everyone, so a run that kept the old file's mode would
        // show 0644 below.
        chmod((dir / key_name).c_str(), 0644);
        {
            // The inner block limits the mask to the keyreq run; the scratch directory and the
            // checks keep the usual one.
            umask_guard guard(mask);
            ASSERT_EQ(keyreq({dir.path(), "O=Acme"}).status, 0);
        }
        EXPECT_EQ(file_mode(dir / key_name), 0600u) << "umask " << mask;
        // The request gets the ordinary mode for new files: 0666, 0644 and 0400 for the three
        // masks.
        EXPECT_EQ(file_mode(dir / req_name), 0666u & ~mask) << "umask " << mask;
    }
}

// --- the password on the command line ---------------------------------------

std::string read_cmdline(pid_t pid)
{
    // Linux shows a process's arguments here, each ended by a zero byte, and only while the
    // process exists, so this must be read before the run is let go.
    return read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

// The shim holds the run inside the key generation and records the program's
// own argument area there, so the check is made while the key is being made,
// not raced against it.  Natively the kernel's process listing is read too.
TEST(KeyreqPassword, HiddenFromArgumentsDuringKeyGeneration)
{
    scratch_dir dir;
    // The shim's files go into a directory of their own, apart from the one keyreq works in.
    scratch_dir hold;
    const std::string secret = "Tr0ub4dor-secret";
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {"HOLD_FUNC=RSA_generate_key_ex", "HOLD_DIR=" + hold.path()};
    running_program p = start_program(KEYREQ_PATH, {dir.path(), "CN=dev.example", secret}, options);
    ASSERT_TRUE(wait_until_held(p, hold / "held"));
    // Both views of the arguments are taken before the release file is written, while the run
    // still stands inside the key generation.
    std::string arguments = read_file(hold / "held");
    // Under an emulator the process with this number is the emulator, whose own command line
    // keyreq cannot change, so that view is left out.
    std::string cmdline = running_under_emulator() ? "" : read_cmdline(p.pid);
    // The appearance of this file lets the held run continue to its normal end.
    write_file(hold / "release", "");
    run_result r = finish_program(p);

    // Finding the subject first shows that the record really holds the arguments; an empty record
    // would pass the next check for the wrong reason.
    EXPECT_NE(arguments.find("CN=dev.example"), std::string::npos);
    EXPECT_EQ(arguments.find(secret), std::string::npos);
    // The 15 is the 14 characters of CN=dev.example and its closing zero byte. What remains must
    // be the 16 bytes of the password and its own closing byte, 17 in all.
    EXPECT_EQ(arguments.size() - arguments.find("CN=dev.example") - 15, secret.size() + 1)
        << "the password's bytes stay in place, blanked";
    if (!running_under_emulator()) {
        EXPECT_NE(cmdline.find("CN=dev.example"), std::string::npos);
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_PASSWORD_LENGTH, static_cast<int>(secret.size())));
    // The request still carries the full password, so blanking the argument must not cost the run
    // its own copy.
    EXPECT_EQ(read_request(dir / req_name, dir / key_name).password, secret);
}

// The length line is out when it is printed: a run killed later (a script's
// timeout while the signature is made) still leaves it, into a pipe too.
TEST(KeyreqPassword, LengthLineOutlivesAKilledRun)
{
    scratch_dir dir, hold;
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    // Signing comes after the length line is printed and before the request is written, so a run
    // held here has printed all that it should.
    options.env = {"HOLD_FUNC=X509_REQ_sign", "HOLD_DIR=" + hold.path()};
    running_program p = start_program(KEYREQ_PATH, {dir.path(), "CN=dev.example", "pw"}, options);
    // The wait covers a whole key generation: 12000 rounds of 10 milliseconds, about two minutes,
    // ending as soon as the shim reports the hold.
    for (int i = 0; i < 12000 && !file_exists(hold / "held"); ++i)
        usleep(10000);
    ASSERT_TRUE(file_exists(hold / "held")) << "the run did not reach its signature";
    // SIGKILL gives the program no chance to flush at exit. Output to a pipe is normally buffered
    // in full, so a line not flushed when printed would be lost here.
    kill(p.pid, SIGKILL);
    run_result r = finish_program(p);
    // A killed run is reported as the negative signal number, which also proves that it did not
    // finish first.
    EXPECT_EQ(r.status, -SIGKILL);
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_PASSWORD_LENGTH, 2));
}

} // namespace
