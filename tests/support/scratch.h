// Scratch directories and small file helpers for the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
bool file_exists(const std::string &path);
mode_t file_mode(const std::string &path); // permission bits only

// The names in a directory, sorted.
std::vector<std::string> dir_entries(const std::string &dir);

// The name, mode and bytes of each file in a directory, sorted by name: two
// snapshots are equal when nothing in the directory changed.
std::vector<std::string> snapshot(const std::string &dir);
