// Every failing step of keyreq: the one line it prints, status 255, and what
// is left on disk.  Library failures come from the fault shim; where the disk
// itself can cause the failure, that real cause is used too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "request_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";
const std::string old_key = "key of an earlier run\n";
const std::string old_req = "request of an earlier run\n";

// What the run leaves of the two files, which the fixture filled beforehand.
enum class left { both_old, new_key_old_request };

struct failure_case {
    const char *func;
    int nth;
    int rc;
    bool past_password; // the password length line comes first
    std::string out;    // "%k" and "%r" stand for the key and request paths
    left disk;
};

std::string expand(std::string text, const std::string &dir)
{
    for (auto [mark, name] : {std::pair{"%k", key_name}, std::pair{"%r", req_name}}) {
        size_t at = text.find(mark);
        if (at != std::string::npos)
            text.replace(at, 2, dir + "/" + name);
    }
    return text;
}

void expect_left(const scratch_dir &dir, left disk)
{
    if (disk == left::both_old) {
        EXPECT_EQ(read_file(dir / key_name), old_key);
    } else {
        key_info key = read_key(dir / key_name);
        EXPECT_TRUE(key.loaded);
        EXPECT_EQ(key.bits, 2048);
    }
    EXPECT_EQ(read_file(dir / req_name), old_req);
    // No temporary file is left behind by a failure.
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.func << " call " << c.nth;
}

class KeyreqFailure : public ::testing::TestWithParam<failure_case> {};

// The run is given a password, so rows from the password step on also print
// its length line first.
TEST_P(KeyreqFailure, PrintsItsLineAndLeavesTheDiskAsRuled)
{
    const failure_case &c = GetParam();
    scratch_dir dir;
    write_file(dir / key_name, old_key);
    write_file(dir / req_name, old_req);
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {std::string("FAULT_FUNC=") + c.func, "FAULT_NTH=" + std::to_string(c.nth),
                   "FAULT_RC=" + std::to_string(c.rc)};
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "O=Acme,CN=dev.example", "pw"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, (c.past_password ? "Password length is 2\n" : "") + expand(c.out, dir.path()));
    expect_left(dir, c.disk);
}

std::string row_name(const ::testing::TestParamInfo<failure_case> &info)
{
    const failure_case &c = info.param;
    return std::string(c.func) + "_" + std::to_string(c.nth) + (c.rc < 0 ? "_negative" : "");
}

const bool before = false, after = true; // the password step

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, KeyreqFailure,
    ::testing::Values(
        failure_case{"BN_new", 1, 0, before, "BN_new failed rc=0\n", left::both_old},
        failure_case{"RSA_new", 1, 0, before, "RSA_new() failed rc=0\n", left::both_old},
        failure_case{"BN_set_word", 1, 0, before, "BN_set_word() failed rc=0\n", left::both_old},
        failure_case{"RSA_generate_key_ex", 1, 0, before, "RSA_generate_key_ex() failed rc=0\n",
                     left::both_old},
        failure_case{"RSA_generate_key_ex", 1, -1, before,
                     "RSA_generate_key_ex() failed rc=-1\n", left::both_old},
        failure_case{"BIO_new_fd", 1, 0, before, "BIO_new_file() failed for %k\n",
                     left::both_old},
        failure_case{"PEM_write_bio_RSAPrivateKey", 1, 0, before,
                     "PEM_write_bio_RSAPrivateKey() failed rc=0\n", left::both_old},
        failure_case{"EVP_PKEY_new", 1, 0, before, "EVP_PKEY_new() failed\n",
                     left::new_key_old_request},
        failure_case{"EVP_PKEY_set1_RSA", 1, 0, before, "EVP_PKEY_set1_RSA() failed rc=0\n",
                     left::new_key_old_request},
        failure_case{"X509_REQ_new", 1, 0, before, "X509_REQ_new() failed\n",
                     left::new_key_old_request},
        failure_case{"X509_REQ_set_version", 1, 0, before,
                     "X509_REQ_set_version() failed rc=0\n", left::new_key_old_request},
        failure_case{"X509_REQ_get_subject_name", 1, 0, before,
                     "X509_REQ_get_subject_name() failed \n", left::new_key_old_request},
        failure_case{"X509_NAME_add_entry_by_txt", 2, 0, before,
                     "X509_NAME_add_entry_by_txt() failed for CN = dev.example\n",
                     left::new_key_old_request},
        failure_case{"X509_REQ_set_pubkey", 1, 0, before, "X509_REQ_set_pubkey() failed rc=0\n",
                     left::new_key_old_request},
        failure_case{"ASN1_STRING_set_default_mask_asc", 1, 0, before,
                     "ASN1_STRING_set_default_mask_asc() failed rc = 0\n",
                     left::new_key_old_request},
        failure_case{"X509_REQ_add1_attr_by_NID", 1, 0, after,
                     "X509_REQ_add1_attr_by_NID() failed rc = 0\n", left::new_key_old_request},
        failure_case{"X509_REQ_add1_attr_by_NID", 1, -1, after,
                     "X509_REQ_add1_attr_by_NID() failed rc = -1\n", left::new_key_old_request},
        failure_case{"OPENSSL_sk_new_null", 1, 0, after, "sk_X509_EXTENSION_new_null() failed\n",
                     left::new_key_old_request},
        // Room for the extension is made with the list: adding it cannot fail.
        failure_case{"OPENSSL_sk_reserve", 1, 0, after, "sk_X509_EXTENSION_new_null() failed\n",
                     left::new_key_old_request},
        failure_case{"X509V3_EXT_conf_nid", 1, 0, after,
                     "X509V3_EXT_conf_nid() failed for critical,DNS:dev.example\n",
                     left::new_key_old_request},
        failure_case{"X509_REQ_add_extensions", 1, 0, after,
                     "X509_REQ_add_extensions() failed rc  = 0\n", left::new_key_old_request},
        failure_case{"X509_REQ_sign", 1, 0, after, "X509_REQ_sign() failed rc = 0\n",
                     left::new_key_old_request},
        failure_case{"BIO_new_fd", 2, 0, after, "BIO_new_file() failed for %r\n",
                     left::new_key_old_request},
        // The request is encoded, read back and checked before it is written:
        // the library can report success for an encoding short of its contents.
        failure_case{"i2d_X509_REQ", 1, 0, after, "PEM_write_bio_X509_REQ() failed rc=0\n",
                     left::new_key_old_request},
        failure_case{"d2i_X509_REQ", 1, 0, after, "PEM_write_bio_X509_REQ() failed rc=0\n",
                     left::new_key_old_request},
        failure_case{"X509_REQ_verify", 1, 0, after, "PEM_write_bio_X509_REQ() failed rc=0\n",
                     left::new_key_old_request},
        failure_case{"X509_REQ_verify", 1, -1, after, "PEM_write_bio_X509_REQ() failed rc=0\n",
                     left::new_key_old_request},
        failure_case{"PEM_write_bio_X509_REQ", 1, 0, after,
                     "PEM_write_bio_X509_REQ() failed rc=0\n", left::new_key_old_request}),
    row_name);
// clang-format on

// --- real causes on the disk -------------------------------------------------

TEST(KeyreqDisk, MissingBaseDirectoryFailsBeforeAnyFile)
{
    scratch_dir dir;
    std::string base = dir / "absent";
    run_result r = run_program(KEYREQ_PATH, {base, "O=Acme"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "BIO_new_file() failed for " + base + "/" + key_name + "\n");
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(KeyreqDisk, BasePathThatIsAFileFailsBeforeAnyFile)
{
    scratch_dir dir;
    write_file(dir / "plain", "x");
    run_result r = run_program(KEYREQ_PATH, {dir / "plain", "O=Acme"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "BIO_new_file() failed for " + (dir / "plain") + "/" + key_name + "\n");
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"plain"});
}

TEST(KeyreqDisk, UnwritableDirectoryFailsBeforeAnyFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory; the other disk cases cover this row";
    scratch_dir dir;
    write_file(dir / key_name, old_key);
    chmod(dir.path().c_str(), 0500);
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "O=Acme"});
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "BIO_new_file() failed for " + (dir / key_name) + "\n");
    EXPECT_EQ(read_file(dir / key_name), old_key);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{key_name});
}

// A directory standing at a file's name cannot be replaced: the run fails as
// the open of that file would, and removes its temporary.
TEST(KeyreqDisk, DirectoryAtKeyNameFailsAtTheKey)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / key_name).c_str(), 0700), 0);
    write_file(dir / req_name, old_req);
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "O=Acme"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "BIO_new_file() failed for " + (dir / key_name) + "\n");
    EXPECT_EQ(read_file(dir / req_name), old_req);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

TEST(KeyreqDisk, DirectoryAtRequestNameFailsAtTheRequest)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / req_name).c_str(), 0700), 0);
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "O=Acme"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "BIO_new_file() failed for " + (dir / req_name) + "\n");
    EXPECT_TRUE(read_key(dir / key_name).loaded);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

} // namespace
