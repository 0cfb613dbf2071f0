#include "pair_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

const char key_name[] = "drav-private.key";
const char cert_name[] = "device.pem";
const char request_name[] = "drav-csr.req";

namespace {

const char current_name[] = "current";
const char pair_prefix[] = "pair-";
const size_t pair_prefix_length = sizeof pair_prefix - 1;
const size_t largest_file = 1024UL * 1024;

std::string failed(const char *step, const std::string &name)
{
    return std::string(step) + " " + name + ": " + strerror(errno);
}

// The errors with which a file system says that it cannot flush a directory
// at all, as opposed to a flush that was tried and failed.
bool cannot_flush_directories(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EROFS;
}

bool flush_directory(int dir)
{
    return fsync(dir) == 0 || cannot_flush_directories(errno);
}

bool write_all(int fd, const std::string &contents)
{
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes a new file that no reader knows of yet, and flushes it.
bool write_new_file(int dir, const char *name, const std::string &contents, mode_t mode)
{
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool written = fchmod(fd, mode) == 0 && write_all(fd, contents) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && written)
        return false;
    errno = saved;
    return written;
}

// Points name in dir at target with one rename of a new link over it, and
// flushes dir: a reader finds the earlier link or the new one, never none.
std::string replace_link(int dir, const char *name, const std::string &target)
{
    std::string temp = std::string(".") + name + ".new";
    remove_tree_at(dir, temp.c_str());
    if (symlinkat(target.c_str(), dir, temp.c_str()) != 0)
        return failed("symlink", temp);
    if (renameat(dir, temp.c_str(), dir, name) != 0)
        return failed("rename", temp);
    if (!flush_directory(dir))
        return failed("flush after renaming", name);
    return "";
}

// Whether name in dir is the link that leads through "current".
bool linked(int dir, const char *name)
{
    char target[256];
    ssize_t n = readlinkat(dir, name, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    return std::string(target) == std::string(current_name) + "/" + name;
}

// The folder "current" leads to, or "".
std::string current_pair(int dir)
{
    char target[256];
    ssize_t n = readlinkat(dir, current_name, target, sizeof target - 1);
    if (n < 0)
        return "";
    target[n] = '\0';
    return target;
}

// Calls visit with each pair folder's name in dir.
template <typename F> void for_each_pair(int dir, F visit)
{
    int listing_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return;
    DIR *listing = fdopendir(listing_fd);
    if (!listing) {
        close(listing_fd);
        return;
    }
    while (const dirent *entry = readdir(listing))
        if (strncmp(entry->d_name, pair_prefix, pair_prefix_length) == 0)
            visit(std::string(entry->d_name));
    closedir(listing);
}

// A number above every pair's, so that a new pair never takes the name of
// one in service or of one a cut run left behind.
unsigned long next_pair_number(int dir)
{
    unsigned long next = 1;
    for_each_pair(dir, [&](const std::string &name) {
        const char *digits = name.c_str() + pair_prefix_length;
        char *end = nullptr;
        unsigned long n = strtoul(digits, &end, 10);
        if (end != digits && *end == '\0' && n >= next)
            next = n + 1;
    });
    return next;
}

// The mode and owner a new file of that name gets: those of the one in
// service, so that the programs that read it still may, or mode otherwise.
void mode_of(int dir, const char *name, mode_t *mode, uid_t *uid, gid_t *gid)
{
    struct stat st;
    if (fstatat(dir, name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
        *mode = st.st_mode & 07777;
        *uid = st.st_uid;
        *gid = st.st_gid;
    } else {
        *uid = geteuid();
        *gid = getegid();
    }
}

// Makes a new pair folder holding the two files, all of it flushed, and
// returns its name in *pair.  No reader knows of it until "current" does.
std::string make_pair(int dir, const std::string &key, const std::string &certificate,
                      std::string *pair)
{
    *pair = pair_prefix + std::to_string(next_pair_number(dir));
    // As reachable as the key directory itself, whatever the umask: the
    // programs that read the pair in service still may, no one else more.
    struct stat key_dir;
    mode_t folder_mode = fstat(dir, &key_dir) == 0 ? key_dir.st_mode & 0755 : 0700;
    if (mkdirat(dir, pair->c_str(), folder_mode) != 0 ||
        fchmodat(dir, pair->c_str(), folder_mode, 0) != 0)
        return failed("mkdir", *pair);
    int pair_dir = openat(dir, pair->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pair_dir < 0)
        return failed("open", *pair);
    const struct {
        const char *name;
        const std::string &contents;
        mode_t mode;
    } files[] = {{key_name, key, 0600}, {cert_name, certificate, 0644}};
    for (const auto &file : files) {
        mode_t mode = file.mode;
        uid_t uid;
        gid_t gid;
        mode_of(dir, file.name, &mode, &uid, &gid);
        if (!write_new_file(pair_dir, file.name, file.contents, mode) ||
            fchownat(pair_dir, file.name, uid, gid, 0) != 0) {
            std::string why = failed("write", *pair + "/" + file.name);
            close(pair_dir);
            return why;
        }
    }
    bool flushed = flush_directory(pair_dir);
    close(pair_dir);
    if (!flushed || !flush_directory(dir))
        return failed("flush", *pair);
    return "";
}

// Moves the names from the flat layout (regular files, or links of the
// device's own) to links through "current", keeping the pair they hold:
// first a copy of it becomes a pair folder and "current", then each name in
// turn becomes a link to the same files.  A cut at any point leaves both
// names holding that pair, and the next run does it again from the start.
std::string adopt_flat_pair(int dir)
{
    if (linked(dir, key_name) && linked(dir, cert_name))
        return "";
    std::string key;
    std::string certificate;
    bool have_key = read_file_at(dir, key_name, &key);
    bool have_cert = read_file_at(dir, cert_name, &certificate);
    if (have_key || have_cert) {
        std::string pair;
        std::string why = make_pair(dir, key, certificate, &pair);
        if (why.empty())
            why = replace_link(dir, current_name, pair);
        if (!why.empty())
            return why;
    }
    // A device with neither file gets the links before any pair: they lead
    // nowhere until the first switch, as the names did.
    for (const char *name : {key_name, cert_name}) {
        std::string why = linked(dir, name)
                              ? ""
                              : replace_link(dir, name, std::string(current_name) + "/" + name);
        if (!why.empty())
            return why;
    }
    return "";
}

// Removes a pair folder and what is in it.
void remove_pair(int dir, const std::string &pair)
{
    int pair_dir = openat(dir, pair.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pair_dir < 0)
        return;
    for (const char *name : {key_name, cert_name})
        unlinkat(pair_dir, name, 0);
    flush_directory(pair_dir);
    close(pair_dir);
    unlinkat(dir, pair.c_str(), AT_REMOVEDIR);
}

} // namespace

int lock_key_directory(const char *path)
{
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    // Only a stop signal interrupts the wait (EINTR): the caller ends then.
    if (flock(dir, LOCK_EX) != 0) {
        int saved = errno;
        close(dir);
        errno = saved;
        return -1;
    }
    return dir;
}

bool read_file_at(int dir, const char *name, std::string *contents, bool follow)
{
    // Not blocking in open: a FIFO or a device in a file's place is refused,
    // not waited on while the lock is held.
    int fd =
        openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    contents->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        bool too_large = n > 0 && contents->size() + static_cast<size_t>(n) > largest_file;
        if (n < 0 || too_large) {
            int saved = too_large ? EFBIG : errno;
            close(fd);
            errno = saved;
            return false;
        }
        contents->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

void remove_tree_at(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return;
    std::vector<std::string> names;
    int listing_fd = dup(sub);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (!listing && listing_fd >= 0)
        close(listing_fd);
    while (const dirent *entry = listing ? readdir(listing) : nullptr)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    if (listing)
        closedir(listing);
    for (const std::string &each : names)
        remove_tree_at(sub, each.c_str());
    close(sub);
    unlinkat(dir, name, AT_REMOVEDIR);
}

bool real_folder_at(int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        remove_tree_at(dir, name);
    if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST)
        return false;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::string write_file_atomic_at(int dir, const char *name, const std::string &contents,
                                 mode_t mode)
{
    std::string temp = std::string(".") + name + ".new";
    remove_tree_at(dir, temp.c_str());
    if (!write_new_file(dir, temp.c_str(), contents, mode)) {
        std::string why = failed("write", temp);
        unlinkat(dir, temp.c_str(), 0);
        return why;
    }
    if (renameat(dir, temp.c_str(), dir, name) != 0)
        return failed("rename", temp);
    if (!flush_directory(dir))
        return failed("flush after renaming", name);
    return "";
}

std::string switch_pair(int dir, const std::string &key, const std::string &certificate)
{
    std::string why = adopt_flat_pair(dir);
    std::string pair;
    if (why.empty())
        why = make_pair(dir, key, certificate, &pair);
    if (why.empty())
        why = replace_link(dir, current_name, pair);
    return why;
}

bool remove_old_pairs(int dir)
{
    // What "current" says must be on disk before the pairs it does not name
    // go, or a power cut could bring back a link to one of them.
    if (!flush_directory(dir))
        return false;
    std::string in_service = current_pair(dir);
    if (in_service.empty())
        return true;
    // Listed first, removed after: a listing that is changed while it is
    // read may skip entries.
    std::vector<std::string> old_pairs;
    for_each_pair(dir, [&](const std::string &pair) {
        if (pair != in_service)
            old_pairs.push_back(pair);
    });
    for (const std::string &pair : old_pairs)
        remove_pair(dir, pair);
    bool left = false;
    for_each_pair(dir, [&](const std::string &pair) { left = left || pair != in_service; });
    return flush_directory(dir) && !left;
}
