// Fuzz target: keyreq's subject string, read and added field by field the way
// keyreq does it.  Reaches read_subject_field (request/subject.cpp), libcrypto's
// X509_NAME_add_entry_by_txt and the encoding of the name for each field read
// whole, and the capture of the last CN value with X509V3_EXT_conf_nid on the
// subjectAltName text made from it.
//
// The input is the subject argument, up to its first NUL as an argument ends
// there.  The loop is add_subject_fields' without its exit: where keyreq
// would print its line and end, the input ends.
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

// What the reader promises, checked on every field: both texts end within
// their buffers, and the cursor stays within the string.
void check_field(const subject_field &field, const char *cursor, const std::string &subject)
{
    if (!memchr(field.name, '\0', sizeof field.name) ||
        !memchr(field.value, '\0', sizeof field.value) || cursor < subject.c_str() ||
        cursor > subject.c_str() + strlen(subject.c_str()))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string subject(reinterpret_cast<const char *>(data), size);
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    if (!name)
        return 0;
    char cn_value[100] = {0};
    const char *cursor = subject.c_str();
    while (*cursor) {
        subject_field field;
        field_status status = read_subject_field(&cursor, &field);
        check_field(field, cursor, subject);
        if (status != field_status::ok)
            break;
        if (X509_NAME_add_entry_by_txt(name.get(), field.name, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(field.value), -1, -1,
                                       0) != 1)
            break;
        if (strcmp(field.name, "CN") == 0) {
            size_t length = strnlen(field.value, 98);
            memcpy(cn_value, field.value, length);
            cn_value[length] = '\0';
        }
    }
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
