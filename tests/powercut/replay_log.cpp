// replay-log: reads the log that the kernel's dm-log-writes target keeps of
// every write a device received, and rebuilds the device as it could have
// been on the platter at chosen moments.
//
//   replay-log list LOG                      every entry, one a line
//   replay-log points LOG [SUBSETS [SEED [1]]]
//                                            the moments worth judging (1: a
//                                            prefix at every entry)
//   replay-log apply LOG TARGET LIST         the entries of LIST written over
//                                            TARGET, a copy of the device as
//                                            it was when the log began
//
// The log orders writes by completion and puts a flush after the writes it
// covers, so everything before a FLUSH entry is durable once that entry is
// reached; the writes after it may reach the disk in any subset until the
// next flush, except FUA writes, which are durable when they complete.
// LIST lists entry indices and ranges, "0-41,43,47-48".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const uint64_t log_magic = 0x6a736677736872ULL;
const uint64_t log_version = 1;
const uint64_t flag_flush = 1, flag_fua = 2, flag_discard = 4, flag_mark = 8;

struct entry {
    uint64_t sector = 0;
    uint64_t nr_sectors = 0;
    uint64_t flags = 0;
    uint64_t data_offset = 0; // of the written data in the log, in bytes
    std::string mark;
};

struct write_log {
    int fd = -1;
    uint32_t sector_size = 0;
    std::vector<entry> entries;
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("replay-log: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    exit(2);
}

uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void read_exact(int fd, void *buffer, size_t size, uint64_t offset)
{
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0)
            die("log ends inside a record at byte %" PRIu64, offset);
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void write_exact(int fd, const void *buffer, size_t size, uint64_t offset)
{
    const auto *p = static_cast<const unsigned char *>(buffer);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0)
            die("cannot write the target at byte %" PRIu64 ": %s", offset, strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// The super block is the first sector; each entry takes one sector, a mark's
// text inside it, followed by the sectors it wrote (none for a discard).
write_log open_log(const char *path)
{
    write_log log;
    log.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (log.fd < 0)
        die("cannot open %s: %s", path, strerror(errno));
    unsigned char super[28];
    read_exact(log.fd, super, sizeof super, 0);
    if (le64(super) != log_magic)
        die("%s is not a dm-log-writes log (bad magic)", path);
    if (le64(super + 8) != log_version)
        die("%s: log version %" PRIu64 " is not 1", path, le64(super + 8));
    uint64_t count = le64(super + 16);
    log.sector_size = le32(super + 24);
    if (log.sector_size < 512 || (log.sector_size & (log.sector_size - 1)))
        die("%s: sector size %u is not a power of two from 512", path, log.sector_size);
    std::vector<unsigned char> header(log.sector_size);
    uint64_t offset = log.sector_size;
    for (uint64_t i = 0; i < count; ++i) {
        read_exact(log.fd, header.data(), header.size(), offset);
        entry e;
        e.sector = le64(header.data());
        e.nr_sectors = le64(header.data() + 8);
        e.flags = le64(header.data() + 16);
        uint64_t data_len = le64(header.data() + 24);
        if (e.flags & flag_mark) {
            if (data_len > log.sector_size - 32)
                die("entry %" PRIu64 ": mark of %" PRIu64 " bytes", i, data_len);
            e.mark.assign(reinterpret_cast<const char *>(header.data() + 32), data_len);
        } else if (data_len != 0) {
            die("entry %" PRIu64 ": inline data, which this log version does not write", i);
        }
        offset += log.sector_size;
        e.data_offset = offset;
        if (!(e.flags & flag_discard))
            offset += e.nr_sectors * log.sector_size;
        log.entries.push_back(e);
    }
    return log;
}

std::string flag_names(uint64_t flags)
{
    std::string names;
    const char *all[] = {"FLUSH", "FUA", "DISCARD", "MARK", "METADATA"};
    for (int bit = 0; bit < 5; ++bit) {
        if (flags & (1ULL << bit))
            names += (names.empty() ? "" : "|") + std::string(all[bit]);
    }
    return names.empty() ? "WRITE" : names;
}

int list_entries(const write_log &log)
{
    printf("sector size %u, %zu entries\n", log.sector_size, log.entries.size());
    for (size_t i = 0; i < log.entries.size(); ++i) {
        const entry &e = log.entries[i];
        if (e.flags & flag_mark)
            printf("%zu MARK %s\n", i, e.mark.c_str());
        else
            printf("%zu %s sector %" PRIu64 " sectors %" PRIu64 "\n", i,
                   flag_names(e.flags).c_str(), e.sector, e.nr_sectors);
    }
    return 0;
}

bool is_write(const entry &e)
{
    return !(e.flags & flag_mark) && (e.nr_sectors > 0);
}

std::string ranges(const std::vector<bool> &chosen)
{
    std::string entry_list;
    size_t i = 0;
    while (i < chosen.size()) {
        if (!chosen[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < chosen.size() && chosen[j + 1])
            ++j;
        entry_list += (entry_list.empty() ? "" : ",") + std::to_string(i);
        if (j > i)
            entry_list += "-" + std::to_string(j);
        i = j + 1;
    }
    return entry_list.empty() ? "none" : entry_list;
}

// One moment to judge: the entries on the disk, and how far the log had
// reached (the last mark before the frontier tells the rig which steps of
// the recorded run had finished).
void print_point(const write_log &log, const std::string &name, size_t frontier,
                 const std::vector<bool> &chosen)
{
    std::string last_mark = "-";
    for (size_t i = 0; i < frontier && i < log.entries.size(); ++i) {
        if (log.entries[i].flags & flag_mark)
            last_mark = log.entries[i].mark;
    }
    printf("%s %zu %s %s\n", name.c_str(), frontier, last_mark.c_str(), ranges(chosen).c_str());
}

std::vector<bool> prefix(size_t size, size_t end)
{
    std::vector<bool> chosen(size, false);
    for (size_t i = 0; i < end && i < size; ++i)
        chosen[i] = true;
    return chosen;
}

// Every flush, FUA write and mark as a prefix of the log (with every, each
// entry), then for each flush epoch SUBSETS states in which a random share
// of its plain writes landed.
int list_points(const write_log &log, int subsets, uint64_t seed, bool every)
{
    const size_t n = log.entries.size();
    for (size_t i = 0; i < n; ++i) {
        const entry &e = log.entries[i];
        if (every || (e.flags & (flag_flush | flag_fua | flag_mark)))
            print_point(log, "prefix-" + std::to_string(i), i + 1, prefix(n, i + 1));
    }
    print_point(log, "end", n, prefix(n, n));
    std::mt19937_64 random(seed);
    size_t epoch_start = 0; // first entry after the last flush
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && !(log.entries[i].flags & flag_flush))
            continue;
        size_t plain = 0;
        for (size_t k = epoch_start; k < i; ++k)
            plain += is_write(log.entries[k]) && !(log.entries[k].flags & flag_fua);
        for (int s = 0; plain >= 2 && s < subsets; ++s) {
            size_t frontier = epoch_start + 1 + random() % (i - epoch_start);
            std::vector<bool> chosen = prefix(n, epoch_start);
            for (size_t k = epoch_start; k < frontier; ++k) {
                const entry &e = log.entries[k];
                chosen[k] = !is_write(e) || (e.flags & flag_fua) || random() % 2;
            }
            print_point(log, "subset-" + std::to_string(epoch_start) + "-" + std::to_string(s),
                        frontier, chosen);
        }
        epoch_start = i + 1;
    }
    return 0;
}

std::vector<bool> parse_entry_list(const std::string &entry_list, size_t size)
{
    std::vector<bool> chosen(size, false);
    if (entry_list == "none")
        return chosen;
    size_t pos = 0;
    while (pos < entry_list.size()) {
        char *end = nullptr;
        unsigned long first = strtoul(entry_list.c_str() + pos, &end, 10);
        unsigned long last = first;
        if (*end == '-')
            last = strtoul(end + 1, &end, 10);
        if (end == entry_list.c_str() + pos || (*end && *end != ',') || last < first ||
            last >= size)
            die("bad entry list \"%s\" for a log of %zu entries", entry_list.c_str(), size);
        for (unsigned long i = first; i <= last; ++i)
            chosen[i] = true;
        pos = static_cast<size_t>(end - entry_list.c_str()) + (*end ? 1 : 0);
    }
    return chosen;
}

// The target holds the device as it was when the log began (a copy of it, or
// a snapshot over it).
int apply_entries(const write_log &log, const char *target_path, const std::string &entry_list)
{
    std::vector<bool> chosen = parse_entry_list(entry_list, log.entries.size());
    int target = open(target_path, O_WRONLY | O_CLOEXEC);
    if (target < 0)
        die("cannot open %s: %s", target_path, strerror(errno));
    std::vector<unsigned char> data;
    for (size_t i = 0; i < log.entries.size(); ++i) {
        const entry &e = log.entries[i];
        if (!chosen[i] || !is_write(e))
            continue;
        data.assign(e.nr_sectors * log.sector_size, 0);
        // Discarded sectors read back as zeros here, the likeliest outcome
        // and the harshest for a file system that still needed them.
        if (!(e.flags & flag_discard))
            read_exact(log.fd, data.data(), data.size(), e.data_offset);
        write_exact(target, data.data(), data.size(), e.sector * log.sector_size);
    }
    if (fsync(target) != 0 || close(target) != 0)
        die("cannot flush %s: %s", target_path, strerror(errno));
    return 0;
}

void usage()
{
    fputs("usage: replay-log list LOG\n"
          "       replay-log points LOG [SUBSETS [SEED [1]]]\n"
          "       replay-log apply LOG TARGET LIST\n",
          stderr);
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        usage();
    std::string command = argv[1];
    if (command == "list" && argc == 3)
        return list_entries(open_log(argv[2]));
    if (command == "points" && argc >= 3 && argc <= 6)
        return list_points(open_log(argv[2]), argc > 3 ? atoi(argv[3]) : 4,
                           argc > 4 ? strtoull(argv[4], nullptr, 10) : 1,
                           argc > 5 && strcmp(argv[5], "1") == 0);
    if (command == "apply" && argc == 5)
        return apply_entries(open_log(argv[2]), argv[3], argv[4]);
    usage();
}
