// The subject string of keyreq: comma-separated fields, each a name, "=" and
// a value, added one by one to a request's subject name.
#pragma once

#include <openssl/x509.h>

// One field as read from the subject string, each text at most 99 characters.
struct subject_field {
    char name[100];
    char value[100];
};

enum class field_status { ok, name_overflow, value_overflow };

// Reads the field that starts at *cursor into *field and moves *cursor past it
// and the "," that ends it.  On an overflow the buffer that overflowed holds
// its first 99 characters.  The first "=" of a field ends its name; any later
// "=" belongs to the value.
field_status read_subject_field(const char **cursor, subject_field *field);

// Adds every field of subject to name, in order, each as an RDN of its own,
// and leaves in cn_value (100 bytes, zeroed by the caller) the value of the
// last field named exactly "CN".  Each field is added before the next is read,
// so the first field that fails is the one reported.  Prints one line and
// ends the process with status 255 on any failure.
void add_subject_fields(X509_NAME *name, const char *subject, char *cn_value);
