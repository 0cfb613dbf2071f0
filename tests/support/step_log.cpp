/*
 * Parses a step log into one entry per line, and gives file identities to compare with its words.
 */
#include "step_log.h"

#include <sys/stat.h>

#include <sstream>

#include "scratch.h"

std::vector<file_step> read_step_log(const std::string &path)
{
    std::vector<file_step> steps;
    std::istringstream lines(file_exists(path) ? read_file(path) : "");
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        file_step step;
        // The line "create a b" gives kind create and words a, b; a blank line still adds a step,
        // with an empty kind.
        words >> step.kind;
        for (std::string word; words >> word;)
            step.words.push_back(word);
        steps.push_back(step);
    }
    return steps;
}

std::string file_identity(const std::string &path)
{
    struct stat st {};
    // stat follows symbolic links, so a link has its target's identity.
    if (stat(path.c_str(), &st) != 0)
        return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}
