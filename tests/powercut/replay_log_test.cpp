// replay-log on small logs written here in the kernel's format: what each
// replay leaves on the device, the moments it offers, and logs it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "scratch.h"

namespace {

// Serves both as the sector size the logs declare and as the unit of the device images. 512 is the
// smallest size that open_log in replay-log accepts.
const unsigned sector = 512;
enum : uint64_t { flush = 1, fua = 2, discard = 4, mark = 8 };

// Writes v little-endian over eight bytes that must already exist in out, matching le64 in
// replay-log. For v = 512 the bytes at at are 00 02 and then six zeros.
void put64(std::string &out, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

// One record for make_log to serialize. A mark carries its words in text and has zero sectors; for
// the other kinds text must stay empty, because open_log dies on a data length in an entry that is
// not a mark.
struct log_entry {
    uint64_t sector;
    uint64_t sectors;
    uint64_t flags;
    char fill; // every byte the write carries; a mark's text otherwise
    std::string text;
};

// Builds the log in memory: a super block of one sector, then for each entry a header sector
// followed by the data it wrote. The entry count comes from the vector, so the super block agrees
// with the body; passing another magic yields a log that is refused at its first field.
std::string make_log(const std::vector<log_entry> &entries, uint64_t magic = 0x6a736677736872ULL)
{
    std::string log(sector, '\0');
    put64(log, 0, magic);
    put64(log, 8, 1);
    put64(log, 16, entries.size());
    put64(log, 24, sector); // a 32-bit field; the next four bytes stay zero
    for (const log_entry &e : entries) {
        std::string header(sector, '\0');
        put64(header, 0, e.sector);
        put64(header, 8, e.sectors);
        put64(header, 16, e.flags);
        put64(header, 24, e.text.size());
        // Replaces as many bytes as it inserts, so the header stays exactly one sector. Text
        // longer than the 480 bytes after offset 32 would make it grow and shift the records
        // behind it.
        header.replace(32, e.text.size(), e.text);
        log += header;
        // A discard's sector count describes the device, not the log. open_log skips no data for
        // it either, so bytes added here would be read as the next entry's header.
        if (!(e.flags & discard))
            log += std::string(e.sectors * sector, e.fill);
    }
    return log;
}

// Sector 0 is A then C (a FUA write), sector 1 is B until a discard, and
// sector 2 gets D after the mark.
const std::vector<log_entry> sample = {
    {0, 1, 0, 'A', ""},      {1, 1, 0, 'B', ""}, {0, 0, flush, 0, ""},   {0, 1, fua, 'C', ""},
    {0, 0, mark, 0, "done"}, {2, 1, 0, 'D', ""}, {1, 1, discard, 0, ""}, {3, 1, 0, 'E', ""},
};

// Condenses an image to one character a sector, taken from the sector's first byte, with a dot for
// zero. Four sectors that begin C, 0, D, E give "C.DE".
std::string sectors_of(const std::string &image)
{
    std::string seen;
    for (size_t i = 0; i < image.size(); i += sector)
        seen += image[i] ? image[i] : '.';
    return seen;
}

// Starts from a zeroed device of four sectors on each call, so no case sees what an earlier one
// wrote. The log must already be in dir. EXPECT is used because ASSERT cannot return from a
// function that has a result.
std::string replay(const scratch_dir &dir, const std::string &entry_list)
{
    write_file(dir / "device", std::string(4 * sector, '\0'));
    run_result r = run_program(REPLAY_LOG_PATH, {"apply", dir / "log", dir / "device", entry_list});
    EXPECT_EQ(r.status, 0) << entry_list << ": " << r.err;
    return sectors_of(read_file(dir / "device"));
}

// For "0-4", A and B land, the flush and the mark write nothing, and C then overwrites A, which
// gives "CB..". The result depends on entries being applied in log order.
TEST(ReplayLog, AppliesTheChosenEntriesInLogOrder)
{
    scratch_dir dir;
    write_file(dir / "log", make_log(sample));
    // clang-format off
    const struct { const char *entry_list; const char *sectors; } cases[] = {
        {"none", "...."},
        {"0", "A..."},
        {"0-2", "AB.."},
        {"0-4", "CB.."},
        {"0-5", "CBD."},
        {"0-6", "C.D."},   // the discard reads back as zeros
        {"0-7", "C.DE"},
        {"1,5,7", ".BDE"}, // a subset: the other writes never landed
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(replay(dir, c.entry_list), c.sectors) << c.entry_list;
}

TEST(ReplayLog, ListsEveryEntryWithItsFlagsAndMarks)
{
    scratch_dir dir;
    write_file(dir / "log", make_log(sample));
    run_result r = run_program(REPLAY_LOG_PATH, {"list", dir / "log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sector size 512, 8 entries\n"
                     "0 WRITE sector 0 sectors 1\n"
                     "1 WRITE sector 1 sectors 1\n"
                     "2 FLUSH sector 0 sectors 0\n"
                     "3 FUA sector 0 sectors 1\n"
                     "4 MARK done\n"
                     "5 WRITE sector 2 sectors 1\n"
                     "6 DISCARD sector 1 sectors 1\n"
                     "7 WRITE sector 3 sectors 1\n");
}

struct point {
    std::string name;
    size_t frontier;
    std::string last_mark;
    std::string entry_list;
};

// Splits on white space, which works as long as a mark is one word. replay-log prints "-" for no
// mark and "none" for no entries, so a line still has four fields.
std::vector<point> points_of(const std::string &out)
{
    std::vector<point> points;
    std::istringstream lines(out);
    point p;
    while (lines >> p.name >> p.frontier >> p.last_mark >> p.entry_list)
        points.push_back(p);
    return points;
}

// The sample has one flush, at index 2, so there are two epochs: entries 0-1 and entries 3-7. Each
// has at least two plain writes, the discard counting as one, and so each gets the 20 subsets
// asked for here with seed 7.
TEST(ReplayLog, OffersEveryFlushAndMarkAndSubsetsThatKeepWhatWasDurable)
{
    scratch_dir dir;
    write_file(dir / "log", make_log(sample));
    run_result r = run_program(REPLAY_LOG_PATH, {"points", dir / "log", "20", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<point> points = points_of(r.out);
    ASSERT_GE(points.size(), 5u) << r.out;
    // The plain writes and the discard get no prefix of their own, so the list goes from entry 4
    // straight to "end". The frontier is one more than the last index.
    EXPECT_EQ(r.out.substr(0, r.out.find("subset")), "prefix-2 3 - 0-2\n"
                                                     "prefix-3 4 - 0-3\n"
                                                     "prefix-4 5 done 0-4\n"
                                                     "end 8 done 0-7\n");
    // In the epoch after the flush, the entries up to the flush and the FUA
    // write are always there; the plain writes land in varying subsets.
    std::vector<std::string> subsets;
    for (const point &p : points) {
        // The number in the name is the epoch's first entry. Subsets of epoch 0 are passed over
        // because C is not yet written there.
        if (p.name.rfind("subset-3-", 0) != 0)
            continue;
        std::string sectors = replay(dir, p.entry_list);
        EXPECT_EQ(sectors[0], 'C') << p.entry_list;
        EXPECT_GE(p.frontier, 4u);
        // The frontier is drawn from 4 to 8. The mark is entry 4, so it counts as reached from
        // frontier 5 on.
        EXPECT_EQ(p.last_mark, p.frontier > 4 ? "done" : "-");
        subsets.push_back(p.entry_list);
    }
    EXPECT_EQ(subsets.size(), 20u);
    std::sort(subsets.begin(), subsets.end());
    // unique needs the sorted order to bring equal lists together. At least three different lists
    // must remain, which shows that the choice varies.
    EXPECT_GT(std::unique(subsets.begin(), subsets.end()) - subsets.begin(), 2);
}

// With every entry a prefix, each moment a kill could leave is offered, in
// order, before the subsets.
TEST(ReplayLog, OffersAPrefixAtEveryEntryWhenAsked)
{
    scratch_dir dir;
    write_file(dir / "log", make_log(sample));
    // Zero subsets leaves just the prefixes and "end", so the whole output can be compared.
    run_result r = run_program(REPLAY_LOG_PATH, {"points", dir / "log", "0", "7", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "prefix-0 1 - 0\n"
                     "prefix-1 2 - 0-1\n"
                     "prefix-2 3 - 0-2\n"
                     "prefix-3 4 - 0-3\n"
                     "prefix-4 5 done 0-4\n"
                     "prefix-5 6 done 0-5\n"
                     "prefix-6 7 done 0-6\n"
                     "prefix-7 8 done 0-7\n"
                     "end 8 done 0-7\n");
}

TEST(ReplayLog, RefusesWhatIsNoUsableLog)
{
    scratch_dir dir;
    std::string truncated = make_log(sample);
    // The last entry is a 512-byte header and 512 bytes of data, so this leaves 324 bytes of the
    // header. The cut must exceed 512, since list reads headers and not the data behind them.
    truncated.resize(truncated.size() - 700);
    // clang-format off
    const struct { std::string log; std::vector<std::string> args; const char *message; } cases[] = {
        {make_log(sample, 0x1234), {"list"}, "is not a dm-log-writes log (bad magic)"},
        {truncated, {"list"}, "log ends inside a record"},
        {make_log(sample), {"apply", "device", "0-8"}, "bad entry list \"0-8\" for a log of 8 entries"},
        {make_log(sample), {"apply", "device", "3-1"}, "bad entry list"},
        {make_log(sample), {"apply", "device", "x"}, "bad entry list"},
    };
    // clang-format on
    for (const auto &c : cases) {
        write_file(dir / "log", c.log);
        write_file(dir / "device", std::string(4 * sector, '\0'));
        std::vector<std::string> args = {c.args[0], dir / "log"};
        // The first extra argument is the target and becomes a path in dir; the one after it is
        // the entry list and is passed as it stands.
        for (size_t i = 1; i < c.args.size(); ++i)
            args.push_back(i == 1 ? dir / c.args[i] : c.args[i]);
        run_result r = run_program(REPLAY_LOG_PATH, args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The entry list is parsed before the target is opened, so a bad one leaves the device all
        // zeros.
        EXPECT_EQ(sectors_of(read_file(dir / "device")), "....") << c.message;
    }
}

} // namespace
