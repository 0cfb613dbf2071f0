// poolfeed as it is run: against the fake device layer for every path of the
// program, its dynamic section for the libc-only link, and the real kernel
// where the machine allows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "scratch.h"

namespace {

const int no_errno = -1;
const int unlimited = -1;
const size_t no_request = static_cast<size_t>(-1);

// More than one block, so that a full read shows the program asks for 20000.
std::string generator_bytes()
{
    std::mt19937 random(4);
    std::string bytes(25000, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

// The record as the kernel takes it: two native 32-bit counts, then the data.
std::string record_of(const std::string &data)
{
    int32_t head[2] = {static_cast<int32_t>(data.size() * 8), static_cast<int32_t>(data.size())};
    return std::string(reinterpret_cast<const char *>(head), sizeof head) + data;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const std::string open_hwrng = "open /dev/hwrng O_RDONLY";
const std::string read_block = "read 20000";
const std::string open_pool = "open /dev/urandom O_RDWR";
const std::string request = "ioctl RNDADDENTROPY";
const std::vector<std::string> every_call = {open_hwrng, read_block, open_pool, request};

const std::string quality_path = "/sys/class/misc/hw_random/rng_quality";
const std::string test_quality = "access " + quality_path;
const std::string open_quality = "open " + quality_path + " O_WRONLY";
// What `echo 0 >` writes: the kernel refuses a write of fewer than two bytes.
const std::string write_quality = "write " + quality_path + " 0\\n";

// The hardware RNG core's quality file, as the test sets it up.
enum quality_file { quality_present, quality_absent, quality_open_fails, quality_write_fails };

// One run of poolfeed over the fake device, and what it did.
struct device_setup {
    std::string block = generator_bytes();
    std::vector<std::string> args;
    bool generator_present = true;
    int generator_errno = no_errno; // the open of the generator fails with it
    int read_count = unlimited;     // most bytes the read delivers
    int read_errno = no_errno;      // the read fails with it
    int pool_errno = no_errno;      // the open of the pool fails with it
    int request_errno = no_errno;   // the request fails with it
    quality_file quality = quality_present;
    int quality_errno = no_errno; // the open or write of the quality file fails with it
};

struct device_outcome {
    run_result run;
    std::vector<std::string> calls; // device calls, in order
    bool requested = false;         // the request was made
    std::string record;             // what it carried
    std::string quality;            // what the quality file holds afterwards
};

device_outcome run_on_fake_device(const device_setup &s)
{
    scratch_dir dir;
    if (s.generator_present)
        write_file(dir / "hwrng", s.block);
    write_file(dir / "pool", "");
    if (s.quality != quality_absent)
        write_file(dir / "quality", "");

    run_options options;
    options.preload = FAKE_DEVICE_PATH;
    options.env = {"FAKE_HWRNG_FILE=" + (dir / "hwrng"), "FAKE_POOL_FILE=" + (dir / "pool"),
                   "FAKE_RECORD=" + (dir / "record"), "FAKE_LOG=" + (dir / "log"),
                   "FAKE_QUALITY_FILE=" + (dir / "quality")};
    auto set = [&](const char *name, int value) {
        if (value >= 0)
            options.env.push_back(std::string(name) + "=" + std::to_string(value));
    };
    set("FAKE_HWRNG_OPEN_ERRNO", s.generator_errno);
    set("FAKE_READ_COUNT", s.read_count);
    set("FAKE_READ_ERRNO", s.read_errno);
    set("FAKE_POOL_OPEN_ERRNO", s.pool_errno);
    set("FAKE_IOCTL_ERRNO", s.request_errno);
    if (s.quality == quality_open_fails)
        set("FAKE_QUALITY_OPEN_ERRNO", s.quality_errno);
    if (s.quality == quality_write_fails)
        set("FAKE_QUALITY_WRITE_ERRNO", s.quality_errno);

    device_outcome o;
    o.run = run_program(POOLFEED_PATH, s.args, options);
    o.calls = lines_of(file_exists(dir / "log") ? read_file(dir / "log") : "");
    o.requested = file_exists(dir / "record");
    if (o.requested)
        o.record = read_file(dir / "record");
    if (file_exists(dir / "quality"))
        o.quality = read_file(dir / "quality");
    return o;
}

// A run's lines, status and device calls, and the record its request
// carried: the first `sent` bytes of the block, or no request at all.
void expect_run(const device_outcome &o, const std::string &block, const std::string &out,
                int status, const std::vector<std::string> &calls, size_t sent)
{
    EXPECT_EQ(o.run.out, out);
    EXPECT_EQ(o.run.err, "");
    EXPECT_EQ(o.run.status, status);
    EXPECT_EQ(o.calls, calls);
    if (sent == no_request) {
        EXPECT_FALSE(o.requested);
    } else {
        ASSERT_TRUE(o.requested);
        EXPECT_EQ(o.record, record_of(block.substr(0, sent)));
    }
}

struct feed_case {
    const char *name;
    std::vector<std::string> args;
    bool generator_present;
    int generator_errno;
    int read_count;
    int read_errno;
    int pool_errno;
    int request_errno;
    int status;
    std::string out;
    std::vector<std::string> calls; // device calls, in order
    size_t sent;                    // data bytes the request carries
};

void PrintTo(const feed_case &c, std::ostream *os)
{
    *os << c.name;
}

class PoolfeedDevice : public ::testing::TestWithParam<feed_case> {};

TEST_P(PoolfeedDevice, PrintsItsLinesAndSendsTheBlockAsRead)
{
    const feed_case &c = GetParam();
    device_setup s;
    s.args = c.args;
    s.generator_present = c.generator_present;
    s.generator_errno = c.generator_errno;
    s.read_count = c.read_count;
    s.read_errno = c.read_errno;
    s.pool_errno = c.pool_errno;
    s.request_errno = c.request_errno;
    device_outcome o = run_on_fake_device(s);
    expect_run(o, s.block, c.out, c.status, c.calls, c.sent);
    EXPECT_EQ(o.quality, "") << "the kernel's credit is left alone";
}

template <typename Case> std::string row_name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

const std::string sent_full = "Sending 20000 bytes to /dev/urandom - adding 160000 entropy\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Runs, PoolfeedDevice,
    ::testing::Values(
        feed_case{"full_read", {}, true, no_errno, unlimited, no_errno, no_errno, no_errno, 0,
                  sent_full, every_call, 20000},
        feed_case{"arguments_ignored", {"-h", "--help", "/dev/zero", ""}, true, no_errno,
                  unlimited, no_errno, no_errno, no_errno, 0, sent_full, every_call, 20000},
        feed_case{"short_read", {}, true, no_errno, 512, no_errno, no_errno, no_errno, 0,
                  "Sending 512 bytes to /dev/urandom - adding 4096 entropy\n", every_call, 512},
        feed_case{"empty_read", {}, true, no_errno, 0, no_errno, no_errno, no_errno, 0,
                  "Sending 0 bytes to /dev/urandom - adding 0 entropy\n", every_call, 0},
        // After an empty block the status is the request's own.
        feed_case{"empty_read_refused", {}, true, no_errno, 0, no_errno, no_errno, EINVAL, 255,
                  "Sending 0 bytes to /dev/urandom - adding 0 entropy\n"
                  "ioctl failed with Invalid argument\n",
                  every_call, 0},
        feed_case{"generator_missing", {}, false, no_errno, unlimited, no_errno, no_errno,
                  no_errno, 255, "Failed to open /dev/hwrng - No such file or directory\n",
                  {open_hwrng}, no_request},
        // What the kernel says when no generator is selected.
        feed_case{"generator_without_device", {}, true, ENODEV, unlimited, no_errno, no_errno,
                  no_errno, 255, "Failed to open /dev/hwrng - No such device\n", {open_hwrng},
                  no_request},
        feed_case{"read_error", {}, true, no_errno, unlimited, EIO, no_errno, no_errno, 255,
                  "Read returned -1\n", {open_hwrng, read_block}, no_request},
        feed_case{"pool_unavailable", {}, true, no_errno, unlimited, no_errno, EACCES, no_errno,
                  255, sent_full + "Failed to open /dev/urandom - Permission denied\n",
                  {open_hwrng, read_block, open_pool}, no_request},
        feed_case{"request_refused", {}, true, no_errno, unlimited, no_errno, no_errno, EPERM, 255,
                  sent_full + "ioctl failed with Operation not permitted\n", every_call, 20000}),
    row_name<feed_case>);
// clang-format on

// --- the health tests --------------------------------------------------------

// Blocks from generators that fail the way real ones do, and healthy blocks
// placed just short of and just at each test's cutoff (a value repeated 7
// times in a row; a window of 512 bytes whose first value comes 19 times).

std::string repeated(const std::string &pattern, size_t size)
{
    std::string bytes;
    while (bytes.size() < size)
        bytes += pattern;
    return bytes.substr(0, size);
}

// A value other than those around [at, at + length).
char value_apart(const std::string &bytes, size_t at, size_t length)
{
    char v = 0x5a;
    while ((at > 0 && bytes[at - 1] == v) ||
           (at + length < bytes.size() && bytes[at + length] == v))
        ++v;
    return v;
}

// The healthy block with bytes [at, end) all one value, none of its
// neighbours.
std::string stuck_from(size_t at, size_t length)
{
    std::string bytes = generator_bytes();
    bytes.replace(at, length, length, value_apart(bytes, at, length));
    return bytes;
}

// The healthy block opening with `count` zero bytes, the next one not zero.
std::string zeros_first(size_t count)
{
    std::string bytes = generator_bytes();
    bytes.replace(0, count, count, '\0');
    if (bytes[count] == '\0')
        bytes[count] = 1;
    return bytes;
}

// The healthy block with its window number `window` rewritten: its first
// value comes `isolated` more times, spread out, then a run of `run` more at
// offset 400; it comes nowhere else in the window.
std::string one_window(size_t window, int isolated, int run)
{
    std::string bytes = generator_bytes();
    size_t start = window * 512;
    char v = bytes[start];
    for (size_t i = start + 1; i < start + 512; ++i)
        if (bytes[i] == v)
            bytes[i] = static_cast<char>(v ^ 0x80);
    for (int j = 0; j < isolated; ++j)
        bytes[start + 2 + 20 * static_cast<size_t>(j)] = v;
    for (int j = 0; j < run; ++j)
        bytes[start + 400 + static_cast<size_t>(j)] = v;
    return bytes;
}

// Bytes drawn from 16 values: 4 bits per byte, half what is credited.
std::string sixteen_values()
{
    std::mt19937 random(16);
    std::string bytes(20000, '\0');
    for (char &c : bytes)
        c = static_cast<char>((random() & 0x0f) * 17);
    return bytes;
}

struct health_case {
    const char *name;
    std::string block;
    int read_count;
    quality_file quality;
    int quality_errno;
    std::string out;
    std::vector<std::string> calls;
    size_t sent;         // data bytes the request carries, or no_request
    std::string written; // what the quality file holds afterwards
};

void PrintTo(const health_case &c, std::ostream *os)
{
    *os << c.name;
}

class PoolfeedHealth : public ::testing::TestWithParam<health_case> {};

TEST_P(PoolfeedHealth, CreditsOnlyABlockThatPasses)
{
    const health_case &c = GetParam();
    device_setup s;
    s.block = c.block;
    s.read_count = c.read_count;
    s.quality = c.quality;
    s.quality_errno = c.quality_errno;
    device_outcome o = run_on_fake_device(s);
    expect_run(o, s.block, c.out, c.sent == no_request ? 255 : 0, c.calls, c.sent);
    EXPECT_EQ(o.quality, c.written);
}

const std::string repetition_failed =
    "Hardware RNG failed its repetition count test - nothing sent\n";
const std::string proportion_failed =
    "Hardware RNG failed its adaptive proportion test - nothing sent\n";
const std::string credit_withdrawn = "Kernel credit for the hardware RNG set to 0\n";
const std::vector<std::string> withdrawn = {open_hwrng, read_block, test_quality, open_quality,
                                            write_quality};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Blocks, PoolfeedHealth,
    ::testing::Values(
        health_case{"all_zero", std::string(20000, '\0'), unlimited, quality_present, no_errno,
                    repetition_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        health_case{"stuck_from_the_middle", stuck_from(10000, 10000), unlimited,
                    quality_present, no_errno, repetition_failed + credit_withdrawn, withdrawn,
                    no_request, "0\n"},
        health_case{"two_byte_cycle", repeated("\x3c\xc3", 20000), unlimited, quality_present,
                    no_errno, proportion_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        health_case{"sixteen_values", sixteen_values(), unlimited, quality_present, no_errno,
                    proportion_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        health_case{"run_of_6", stuck_from(5000, 6), unlimited, quality_present, no_errno,
                    sent_full, every_call, 20000, ""},
        health_case{"run_of_7", stuck_from(5000, 7), unlimited, quality_present, no_errno,
                    repetition_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        // The last byte of the block completes the run.
        health_case{"run_of_7_ending_the_block", stuck_from(19993, 7), unlimited,
                    quality_present, no_errno, repetition_failed + credit_withdrawn, withdrawn,
                    no_request, "0\n"},
        // Three bytes at the end of window 3, four at the start of window 4:
        // a run goes on across the windows of the other test.
        health_case{"run_of_7_across_windows", stuck_from(4 * 512 - 3, 7), unlimited,
                    quality_present, no_errno, repetition_failed + credit_withdrawn, withdrawn,
                    no_request, "0\n"},
        // Six zeros first: the first byte starts its run, whatever the
        // program's variables held before it.
        health_case{"run_of_6_zeros_opening_the_block", zeros_first(6), unlimited,
                    quality_present, no_errno, sent_full, every_call, 20000, ""},
        health_case{"window_value_18_times", one_window(3, 17, 0), unlimited, quality_present,
                    no_errno, sent_full, every_call, 20000, ""},
        health_case{"window_value_19_times", one_window(3, 18, 0), unlimited, quality_present,
                    no_errno, proportion_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        // The 19th time is the 7th of a run: the repetition count test is
        // named; a byte earlier it is the proportion test's alone.
        health_case{"both_on_one_byte", one_window(3, 11, 7), unlimited, quality_present,
                    no_errno, repetition_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        health_case{"proportion_one_byte_first", one_window(3, 12, 7), unlimited,
                    quality_present, no_errno, proportion_failed + credit_withdrawn, withdrawn,
                    no_request, "0\n"},
        health_case{"short_read_healthy", generator_bytes(), 512, quality_present, no_errno,
                    "Sending 512 bytes to /dev/urandom - adding 4096 entropy\n", every_call,
                    512, ""},
        health_case{"short_read_stuck", std::string(20000, '\0'), 512, quality_present,
                    no_errno, repetition_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        // A window shorter than 512 bytes is judged by the same cutoff.
        health_case{"short_window_cycle", repeated("\x3c\xc3", 20000), 40, quality_present,
                    no_errno, proportion_failed + credit_withdrawn, withdrawn, no_request, "0\n"},
        health_case{"short_window_below_cutoff", repeated("\x3c\xc3", 20000), 36,
                    quality_present, no_errno,
                    "Sending 36 bytes to /dev/urandom - adding 288 entropy\n", every_call, 36,
                    ""},
        health_case{"empty_read", std::string(20000, '\0'), 0, quality_present, no_errno,
                    "Sending 0 bytes to /dev/urandom - adding 0 entropy\n", every_call, 0, ""},
        // Kernels before the quality file: the test's line alone.
        health_case{"no_quality_file", std::string(20000, '\0'), unlimited, quality_absent,
                    no_errno, repetition_failed, {open_hwrng, read_block, test_quality},
                    no_request, ""},
        // As in a sandbox that keeps /sys read-only.
        health_case{"quality_file_read_only", std::string(20000, '\0'), unlimited,
                    quality_open_fails, EROFS,
                    repetition_failed +
                        "Kernel credit for the hardware RNG not changed - Read-only file system\n",
                    {open_hwrng, read_block, test_quality, open_quality}, no_request, ""},
        // As when no generator is current any more.
        health_case{"quality_write_refused", std::string(20000, '\0'), unlimited,
                    quality_write_fails, ENODEV,
                    repetition_failed +
                        "Kernel credit for the hardware RNG not changed - No such device\n",
                    withdrawn, no_request, ""}),
    row_name<health_case>);
// clang-format on

// Blocks from the kernel's own CSPRNG: the cutoffs leave a healthy generator
// alone (a false alarm once in 2^31 blocks or more rarely).
TEST(PoolfeedHealth, PassesHealthyBlocks)
{
    std::random_device kernel_random;
    for (int n = 0; n < 100; ++n) {
        device_setup s;
        s.block.resize(20000);
        for (size_t i = 0; i < s.block.size(); i += 4) {
            unsigned word = kernel_random();
            memcpy(&s.block[i], &word, 4);
        }
        device_outcome o = run_on_fake_device(s);
        ASSERT_EQ(o.run.out, sent_full) << "block " << n;
        ASSERT_EQ(o.record, record_of(s.block)) << "block " << n;
    }
}

// The guard of the build machine's own quality file: a run that is not given
// a stand-in is refused, and says so where every test looks.
TEST(PoolfeedHealth, TheRealQualityFileIsNeverWritten)
{
    scratch_dir dir;
    write_file(dir / "hwrng", std::string(20000, '\0'));
    run_options options;
    options.preload = FAKE_DEVICE_PATH;
    options.env = {"FAKE_HWRNG_FILE=" + (dir / "hwrng"), "FAKE_LOG=" + (dir / "log")};
    run_result r = run_program(POOLFEED_PATH, {}, options);
    EXPECT_EQ(r.out, repetition_failed);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(lines_of(read_file(dir / "log")),
              (std::vector<std::string>{open_hwrng, read_block, test_quality,
                                        "REFUSED access " + quality_path +
                                            ": FAKE_QUALITY_FILE is not set"}));
}

// --- the link ----------------------------------------------------------------

// The program runs where libstdc++ and libgcc_s may not be installed at all.
TEST(PoolfeedLink, NeedsOnlyLibcAndTheLoader)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build links the sanitizer runtime; the release build checks this";
#endif
    std::string readelf = READELF_PATH;
    ASSERT_FALSE(readelf.empty()) << "the build found no readelf";
    std::string command = "'" + readelf + "' -d '" + std::string(POOLFEED_PATH) + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string dynamic;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        dynamic.append(chunk, n);
    ASSERT_EQ(pclose(pipe), 0) << command;

    std::vector<std::string> needed;
    std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), entry), end; it != end; ++it)
        needed.push_back((*it)[1]);
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << dynamic;
    for (const std::string &library : needed)
        EXPECT_TRUE(library == "libc.so.6" || library.rfind("ld-linux", 0) == 0)
            << "needs " << library;
}

// --- the real kernel ---------------------------------------------------------

const int cap_sys_admin = 21;

// One bit of a capability set in a /proc/<pid>/status text: 1 or 0, or -1
// when the text has no such set.
int capability_bit(const std::string &status, const char *set, int capability)
{
    std::smatch found;
    std::regex line(std::string(set) + R"(:\s*([0-9a-f]+))");
    if (!std::regex_search(status, found, line))
        return -1;
    return static_cast<int>((std::stoull(found[1], nullptr, 16) >> capability) & 1);
}

std::string why_no_real_device()
{
    if (running_under_emulator())
        return "qemu-user does not implement RNDADDENTROPY (the request fails with ENOSYS)";
    if (geteuid() != 0)
        return "needs root to read /dev/hwrng and to feed the pool";
    if (access("/dev/hwrng", R_OK) != 0)
        return "/dev/hwrng is not readable here";
    if (capability_bit(read_file("/proc/self/status"), "CapEff", cap_sys_admin) != 1)
        return "this root does not hold CAP_SYS_ADMIN (a container?)";
    return "";
}

// The progress line for whatever count the generator gave, with eight bits
// credited per byte.
void expect_progress_line(const std::string &line)
{
    std::smatch found;
    std::regex progress(R"(Sending (\d+) bytes to /dev/urandom - adding (\d+) entropy\n)");
    ASSERT_TRUE(std::regex_match(line, found, progress)) << line;
    long count = std::stol(found[1]);
    EXPECT_GT(count, 0);
    EXPECT_LE(count, 20000);
    EXPECT_EQ(std::stol(found[2]), count * 8);
}

// The real generator and pool, with the quality file still a stand-in: a
// generator that failed its test here must not switch off the machine's own.
run_options real_devices(const scratch_dir &dir)
{
    write_file(dir / "quality", "");
    run_options options;
    options.preload = FAKE_DEVICE_PATH;
    options.env = {"FAKE_REAL_DEVICES=1", "FAKE_QUALITY_FILE=" + (dir / "quality")};
    return options;
}

TEST(PoolfeedKernel, FeedsThePool)
{
    std::string reason = why_no_real_device();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    scratch_dir dir;
    run_result r = run_program(POOLFEED_PATH, {}, real_devices(dir));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    expect_progress_line(r.out);
    EXPECT_EQ(read_file(dir / "quality"), "");
}

TEST(PoolfeedKernel, WithoutSysAdminTheRequestIsRefused)
{
    std::string reason = why_no_real_device();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    std::string setpriv = find_on_path("setpriv");
    if (setpriv.empty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // Root regains every capability in the bounding set at exec, so the
    // capability goes from that set and from the inherited ones.
    std::vector<std::string> drop = {"--bounding-set=-sys_admin", "--inh-caps=-sys_admin", "--"};

    std::vector<std::string> check = drop;
    check.insert(check.end(), {"cat", "/proc/self/status"});
    run_result status = run_program(setpriv, check);
    ASSERT_EQ(status.status, 0) << status.err;
    ASSERT_EQ(capability_bit(status.out, "CapEff", cap_sys_admin), 0) << status.out;
    ASSERT_EQ(capability_bit(status.out, "CapPrm", cap_sys_admin), 0) << status.out;

    std::vector<std::string> feed = drop;
    feed.push_back(POOLFEED_PATH);
    scratch_dir dir;
    run_result r = run_program(setpriv, feed, real_devices(dir));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    std::string refused = "ioctl failed with Operation not permitted\n";
    ASSERT_GT(r.out.size(), refused.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - refused.size()), refused);
    expect_progress_line(r.out.substr(0, r.out.size() - refused.size()));
}

} // namespace
