/* minimal: the floor of a program's start-up: process start, loading
 * libcrypto and exit.  One call that does no work keeps the library linked. */
#include <openssl/crypto.h>

int main(void)
{
    return OpenSSL_version_num() == 0;
}
