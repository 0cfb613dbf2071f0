// Fuzz target: keyreq's subject string, handed to add_subject_fields
// (request/subject.cpp) as keyreq hands it over.  Reaches read_subject_field,
// libcrypto's X509_NAME_add_entry_by_txt and the encoding of the name, the
// capture of the last CN value, and X509V3_EXT_conf_nid on the subjectAltName
// text made from it.
//
// The input is the subject argument, up to its first NUL as an argument ends
// there.  add_subject_fields ends the process where keyreq would print its
// line and stop; this target is linked with exit() wrapped, and while the
// parser runs, its exit returns here instead, where the input ends.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ossl_ptr.h"
#include "subject.h"

namespace {

jmp_buf parser_exit;
bool in_parser = false;
int parser_status = 0;

} // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// Every exit() of the target lands here (the linker's --wrap=exit).  The
// parser's own frames hold no objects with destructors, so jumping out of
// them skips nothing.
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (!in_parser)
        __real_exit(status);
    in_parser = false;
    parser_status = status;
    longjmp(parser_exit, 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The parser's failure lines would cost more than the parsing.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string subject(reinterpret_cast<const char *>(data), size);
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    if (!name)
        return 0;
    static char cn_value[100];
    memset(cn_value, 0, sizeof cn_value);
    if (setjmp(parser_exit) != 0) {
        // keyreq ends here with status 255 after the parser's one line.
        if (parser_status != -1)
            abort();
        ERR_clear_error();
        return 0;
    }
    in_parser = true;
    add_subject_fields(name.get(), subject.c_str(), cn_value);
    in_parser = false;

    // The capture is always terminated within its buffer.
    if (!memchr(cn_value, '\0', 99))
        abort();
    // The request carries the name encoded, and the CN value as its
    // subjectAltName.
    unsigned char *der = nullptr;
    if (i2d_X509_NAME(name.get(), &der) > 0)
        OPENSSL_free(der);
    if (cn_value[0]) {
        char san[sizeof "critical,DNS:" + sizeof cn_value];
        snprintf(san, sizeof san, "critical,DNS:%s", cn_value);
        ossl_ptr<X509_EXTENSION> alt_name(
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san));
    }
    ERR_clear_error();
    return 0;
}
