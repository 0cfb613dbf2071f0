// The file a certificate fuzz target hands to the program code, which takes a
// path: one per process, rewritten with each input and removed at exit.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_input {

inline std::string &path()
{
    static std::string name;
    return name;
}

inline void remove_file()
{
    unlink(path().c_str());
}

// Makes the file and sends stdout, where the program code prints, to
// /dev/null; libFuzzer reports on stderr.
inline void set_up()
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devcred-fuzz.XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0)
        abort();
    close(fd);
    path() = pattern;
    atexit(remove_file);
}

inline const char *write(const uint8_t *data, size_t size)
{
    FILE *file = fopen(path().c_str(), "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        abort();
    return path().c_str();
}

} // namespace fuzz_input
