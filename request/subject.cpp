/*
 * Turns a subject string into entries of an X509 name in one pass. The adding loop owns a cursor
 * that the field reader advances, so each call resumes where the last one stopped. A null subject
 * ends the process; an empty one adds nothing.
 */
#include "subject.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keyreq_lines.h"

field_status read_subject_field(const char **cursor, subject_field *field)
{
    // The zero fill terminates both texts, as the loop below writes a null only on overflow.
    memset(field, 0, sizeof *field);
    char *text = field->name;
    size_t index = 0;
    for (;;) {
        char c = **cursor;
        if (c == '\0')
            return field_status::ok;
        ++*cursor;
        if (c == ',')
            return field_status::ok;
        // True only while the name is being read, so "CN=a=b" gives "CN" and "a=b".
        if (c == '=' && text == field->name) {
            text = field->value;
            index = 0;
            continue;
        }
        text[index++] = c;
        // The 100th character fills the buffer and gives way to the null, even if the field ends
        // right after it.
        if (index == sizeof field->name) {
            text[index - 1] = '\0';
            return text == field->name ? field_status::name_overflow : field_status::value_overflow;
        }
    }
}

void add_subject_fields(X509_NAME *name, const char *subject, char *cn_value)
{
    if (!subject) {
        printf(KEYREQ_NO_SUBJECT);
        exit(-1);
    }
    const char *cursor = subject;
    // A trailing comma adds no empty field, because the cursor then rests on the null.
    while (*cursor) {
        subject_field field;
        switch (read_subject_field(&cursor, &field)) {
        case field_status::name_overflow:
            printf(KEYREQ_NAME_OVERFLOW, field.name);
            exit(-1);
        case field_status::value_overflow:
            printf(KEYREQ_VALUE_OVERFLOW, field.name, field.value);
            exit(-1);
        case field_status::ok:
            break;
        }
        int rc = X509_NAME_add_entry_by_txt(name, field.name, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>(field.value),
                                            -1, -1, 0);
        if (rc != 1) {
            printf(KEYREQ_ADD_ENTRY, field.name, field.value);
            exit(-1);
        }
        // The subjectAltName takes at most 98 characters of the value.
        if (strcmp(field.name, "CN") == 0) {
            size_t length = strnlen(field.value, 98);
            memcpy(cn_value, field.value, length);
            // Without this null, a shorter later CN would keep the tail of an earlier one.
            cn_value[length] = '\0';
        }
    }
}
