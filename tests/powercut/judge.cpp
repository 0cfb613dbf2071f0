// judge DIR STATE: is the key directory DIR what a power cut may leave?
// STATE holds "last KEY-SHA256 REQUEST-SHA256" (the files of the last run that
// exited 0) and "older SHA256" lines (files of earlier runs).  Prints one
// line, "judge: ok ..." or "judge: FAIL ...", ending with the hashes of the
// two files found ("found KEY REQUEST"), and exits 0 only when sound.  The
// rules are the key directory judge's, which the crash and allocation tests
// share.
#include <cstdio>
#include <exception>

#include "keydir_judge.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        puts("usage: judge DIR STATE");
        return 2;
    }
    keydir_before before;
    if (!read_keydir_before(argv[2], &before)) {
        puts("judge: FAIL (no state) the state file has no last line");
        return 1;
    }
    try {
        keydir_verdict verdict = judge_keydir(argv[1], before);
        puts(verdict.line().c_str());
        return verdict.sound() ? 0 : 1;
    } catch (const std::exception &e) {
        printf("judge: FAIL (no key directory) %s\n", e.what());
        return 1;
    }
}
