/*
 * Gives a test a directory of its own and helpers to fill, read and compare what is in it. The
 * constructor creates the directory and the destructor removes it. A failed read, write or mode
 * lookup throws, so callers get no error value to check.
 */
#include "scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

scratch_dir::scratch_dir()
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, giving /tmp/devcred-test.XXXXXX.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devcred-test.XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    // mkdtemp has replaced the X's in place, so this is the real name.
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // Errors land here because a destructor must not throw. The loop restores each directory's
    // mode before the increment that descends into it.
    std::error_code ignored;
    // Tests may leave a directory without write permission; give it back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored))
            chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> snapshot(const std::string &dir)
{
    std::vector<std::string> files;
    // The mode is written in decimal: file k with mode 0600 holding ab gives "k 384 ab".
    for (const std::string &name : dir_entries(dir))
        files.push_back(name + " " + std::to_string(file_mode(dir + "/" + name)) + " " +
                        read_file(dir + "/" + name));
    return files;
}

mode_t file_mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st.st_mode & 07777;
}
