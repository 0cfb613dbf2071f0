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

struct feed_case {
    const char *name;
    std::vector<std::string> args;
    bool generator_present;
    int generator_errno; // the open of the generator fails with it
    int read_count;      // most bytes the read delivers
    int read_errno;      // the read fails with it
    int pool_errno;      // the open of the pool fails with it
    int request_errno;   // the request fails with it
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
    scratch_dir dir;
    const std::string bytes = generator_bytes();
    if (c.generator_present)
        write_file(dir / "hwrng", bytes);
    write_file(dir / "pool", "");

    run_options options;
    options.preload = FAKE_DEVICE_PATH;
    options.env = {"FAKE_HWRNG_FILE=" + (dir / "hwrng"), "FAKE_POOL_FILE=" + (dir / "pool"),
                   "FAKE_RECORD=" + (dir / "record"), "FAKE_LOG=" + (dir / "log")};
    auto set = [&](const char *name, int value) {
        if (value >= 0)
            options.env.push_back(std::string(name) + "=" + std::to_string(value));
    };
    set("FAKE_HWRNG_OPEN_ERRNO", c.generator_errno);
    set("FAKE_READ_COUNT", c.read_count);
    set("FAKE_READ_ERRNO", c.read_errno);
    set("FAKE_POOL_OPEN_ERRNO", c.pool_errno);
    set("FAKE_IOCTL_ERRNO", c.request_errno);

    run_result r = run_program(POOLFEED_PATH, c.args, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(lines_of(file_exists(dir / "log") ? read_file(dir / "log") : ""), c.calls);
    if (c.sent == no_request) {
        EXPECT_FALSE(file_exists(dir / "record"));
    } else {
        ASSERT_TRUE(file_exists(dir / "record"));
        EXPECT_EQ(read_file(dir / "record"), record_of(bytes.substr(0, c.sent)));
    }
}

std::string row_name(const ::testing::TestParamInfo<feed_case> &info)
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
    row_name);
// clang-format on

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

TEST(PoolfeedKernel, FeedsThePool)
{
    std::string reason = why_no_real_device();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    run_result r = run_program(POOLFEED_PATH, {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    expect_progress_line(r.out);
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
    run_result r = run_program(setpriv, feed);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    std::string refused = "ioctl failed with Operation not permitted\n";
    ASSERT_GT(r.out.size(), refused.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - refused.size()), refused);
    expect_progress_line(r.out.substr(0, r.out.size() - refused.size()));
}

} // namespace
