// The field reader on its own: where each field ends and what it holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "keyreq_lines.h"
#include "ossl_ptr.h"
#include "subject.h"

namespace {

struct read_field {
    std::string name;
    std::string value;
    field_status status;
    bool operator==(const read_field &o) const
    {
        return name == o.name && value == o.value && status == o.status;
    }
};

std::ostream &operator<<(std::ostream &os, const read_field &f)
{
    return os << "{'" << f.name << "', '" << f.value << "', " << static_cast<int>(f.status) << "}";
}

// Reads fields the way the program does, stopping at the first overflow.
std::vector<read_field> read_all(const std::string &subject)
{
    std::vector<read_field> fields;
    const char *cursor = subject.c_str();
    while (*cursor) {
        subject_field f;
        field_status status = read_subject_field(&cursor, &f);
        fields.push_back({f.name, f.value, status});
        if (status != field_status::ok)
            break;
    }
    return fields;
}

const field_status ok = field_status::ok;

TEST(SubjectFieldReader, SplitsFieldsAsWritten)
{
    const std::string n99(99, 'n'), n100(100, 'n');
    struct {
        std::string subject;
        std::vector<read_field> fields;
    } cases[] = {
        {"", {}},
        {"C=DE,O=Acme", {{"C", "DE", ok}, {"O", "Acme", ok}}},
        {"O=Acme,", {{"O", "Acme", ok}}},
        {",", {{"", "", ok}}},
        {"a,,b", {{"a", "", ok}, {"", "", ok}, {"b", "", ok}}},
        {"CN", {{"CN", "", ok}}},
        {"CN=", {{"CN", "", ok}}},
        {"=v", {{"", "v", ok}}},
        {"k=a=b", {{"k", "a=b", ok}}},
        {" k = v ", {{" k ", " v ", ok}}},
        {"\"q\"=\\x", {{"\"q\"", "\\x", ok}}},
        {n99 + "=" + n99, {{n99, n99, ok}}},
        {n100, {{n99, "", field_status::name_overflow}}},
        {"k=" + n100 + ",O=x", {{"k", n99, field_status::value_overflow}}},
        {"O=x,k=" + n100 + "nnn", {{"O", "x", ok}, {"k", n99, field_status::value_overflow}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_all(c.subject), c.fields) << "subject: " << c.subject;
}

TEST(SubjectFieldReader, ClearsBuffersBetweenFields)
{
    const char *cursor = "longername=longervalue,a=b";
    subject_field f;
    read_subject_field(&cursor, &f);
    read_subject_field(&cursor, &f);
    EXPECT_EQ(std::string(f.name, sizeof f.name), std::string("a") + std::string(99, '\0'));
    EXPECT_EQ(std::string(f.value, sizeof f.value), std::string("b") + std::string(99, '\0'));
}

TEST(SubjectFields, CapturesLastCnAndAddsEntriesInOrder)
{
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    char cn_value[100] = {0};
    add_subject_fields(name.get(), "CN=a.example,O=Acme,CN=b.example,commonName=c.example",
                       cn_value);
    EXPECT_STREQ(cn_value, "b.example");
    EXPECT_EQ(X509_NAME_entry_count(name.get()), 4);
}

TEST(SubjectFields, EmptySubjectAddsNothing)
{
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    char cn_value[100] = {0};
    add_subject_fields(name.get(), "", cn_value);
    EXPECT_EQ(X509_NAME_entry_count(name.get()), 0);
    EXPECT_STREQ(cn_value, "");
}

TEST(SubjectFieldsDeathTest, AbsentSubjectEndsTheProcess)
{
    ossl_ptr<X509_NAME> name(X509_NAME_new());
    char cn_value[100] = {0};
    // The line goes to standard output; the death test reads standard error.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            add_subject_fields(name.get(), nullptr, cn_value);
        },
        ::testing::ExitedWithCode(255), "^" KEYREQ_NO_SUBJECT "$");
}

} // namespace
