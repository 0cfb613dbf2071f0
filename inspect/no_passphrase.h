// The pass-phrase callback of every certificate read.
#pragma once

// A certificate is never encrypted, and the programs run with nobody at the
// keyboard: a PEM block that asks for a pass phrase gets none, so it fails to
// decode like any other block that is no certificate.  Without this the
// library's default callback would prompt on the terminal and wait.
inline int no_passphrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*userdata*/)
{
    return -1;
}
