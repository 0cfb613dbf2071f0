// LD_PRELOAD library for the power-cut rig's renewal teeth: devcred-renew's
// one rename of "current" becomes what a renewal script with two mv's does,
// the key's name moved to the new pair, flushed, then the certificate's, and
// only then "current".  A cut between the two moves leaves the new key beside
// the old certificate; a rig that finds no such pair cannot see the fault
// that one rename prevents.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using renameat_fn = int (*)(int, const char *, int, const char *);

renameat_fn real_renameat()
{
    static auto real = reinterpret_cast<renameat_fn>(dlsym(RTLD_NEXT, "renameat"));
    return real;
}

// Points name in dir straight at pair/name, with a rename of a new link.
int move_name(int dir, const char *pair, const char *name)
{
    char target[512];
    char temp[128];
    snprintf(target, sizeof target, "%s/%s", pair, name);
    snprintf(temp, sizeof temp, ".%s.move", name);
    unlinkat(dir, temp, 0);
    if (symlinkat(target, dir, temp) != 0 || real_renameat()(dir, temp, dir, name) != 0)
        return -1;
    return fsync(dir);
}

} // namespace

extern "C" int renameat(int olddir, const char *oldname, int newdir, const char *newname)
{
    char pair[256];
    char earlier[256];
    // Only the switch from one pair to another: "current" exists already.
    if (strcmp(oldname, ".current.new") == 0 && strcmp(newname, "current") == 0 &&
        readlinkat(newdir, "current", earlier, sizeof earlier) > 0) {
        ssize_t n = readlinkat(olddir, oldname, pair, sizeof pair - 1);
        if (n > 0) {
            pair[n] = '\0';
            if (move_name(newdir, pair, "drav-private.key") != 0 ||
                move_name(newdir, pair, "device.pem") != 0)
                return -1;
        }
    }
    return real_renameat()(olddir, oldname, newdir, newname);
}
