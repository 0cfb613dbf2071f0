// The fault shim's step log (STEP_LOG): which directory each lock, rename and
// directory flush of a program reached, the mode each new file was created
// with, and each alarm the program set or cancelled.
#pragma once

#include <string>
#include <vector>

struct file_step {
    std::string kind;               // "lock", "create", "rename", "dirsync" or "alarm"
    std::vector<std::string> words; // the rest of the line
};

// The steps in the order the program made them; none when there is no log.
std::vector<file_step> read_step_log(const std::string &path);

// The device and inode of the file at path, as the log writes them
// ("DEV:INO"), or "" when it cannot be read.
std::string file_identity(const std::string &path);
