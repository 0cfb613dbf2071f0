// Every failing step of keyreq: the one line it prints, status 255, and what
// is left on disk.  Library failures come from the fault shim; where the disk
// itself can cause the failure, that real cause is used too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
enum class left { both_old, new_key_old_request, both_new };

struct failure_case {
    const char *func;
    int nth;
    int rc;
    bool past_password; // the password length line comes first
    std::string out;    // base_mark stands for the run's directory
    left disk;
    int error = EIO; // errno of a failing libc call
};

// The lines of a file that could not be made or put in place.
const std::string key_line = keyreq_line(KEYREQ_OPEN_FILE, base_mark, key_name.c_str());
const std::string req_line = keyreq_line(KEYREQ_OPEN_FILE, base_mark, req_name.c_str());

void expect_left(const scratch_dir &dir, left disk)
{
    if (disk == left::both_old) {
        EXPECT_EQ(read_file(dir / key_name), old_key);
    } else {
        key_info key = read_key(dir / key_name);
        EXPECT_TRUE(key.loaded);
        EXPECT_EQ(key.bits, 2048);
    }
    if (disk == left::both_new) {
        EXPECT_TRUE(read_request(dir / req_name, dir / key_name).matches_key);
    } else {
        EXPECT_EQ(read_file(dir / req_name), old_req);
    }
    // No temporary file is left behind by a failure.
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.func << " call " << c.nth << " errno " << c.error;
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
                   "FAULT_RC=" + std::to_string(c.rc), "FAULT_ERRNO=" + std::to_string(c.error)};
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "O=Acme,CN=dev.example", "pw"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, (c.past_password ? keyreq_line(KEYREQ_PASSWORD_LENGTH, 2) : "") +
                         in_base(c.out, dir.path()));
    expect_left(dir, c.disk);
}

std::string row_name(const ::testing::TestParamInfo<failure_case> &info)
{
    const failure_case &c = info.param;
    return std::string(c.func) + "_" + std::to_string(c.nth) + (c.rc < 0 ? "_negative" : "") +
           (c.error != EIO ? "_errno_" + std::to_string(c.error) : "");
}

const bool before = false, after = true; // the password step

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, KeyreqFailure,
    ::testing::Values(
        failure_case{"BN_new", 1, 0, before, keyreq_line(KEYREQ_BN_NEW, 0), left::both_old},
        failure_case{"RSA_new", 1, 0, before, keyreq_line(KEYREQ_RSA_NEW, 0), left::both_old},
        failure_case{"BN_set_word", 1, 0, before, keyreq_line(KEYREQ_BN_SET_WORD, 0),
                     left::both_old},
        failure_case{"RSA_generate_key_ex", 1, 0, before, keyreq_line(KEYREQ_GENERATE_KEY, 0),
                     left::both_old},
        failure_case{"RSA_generate_key_ex", 1, -1, before,
                     keyreq_line(KEYREQ_GENERATE_KEY, -1), left::both_old},
        // The base directory's lock cannot be taken (libc calls fail with EIO).
        failure_case{"flock", 1, 0, before, key_line, left::both_old},
        // The temporaries are made in the locked directory (its listing for
        // stale ones is the first openat), and renamed into place there.
        failure_case{"openat", 2, 0, before, key_line, left::both_old},
        failure_case{"BIO_new_fd", 1, 0, before, key_line, left::both_old},
        failure_case{"PEM_write_bio_RSAPrivateKey", 1, 0, before,
                     keyreq_line(KEYREQ_WRITE_KEY, 0), left::both_old},
        // The flushes: the key file, the directory after the key's rename, the
        // request file, the directory after the request's rename.  A failed
        // directory flush fails that rename; the file stays in place.  A
        // file's flush fails with any error: EINVAL, which excuses a
        // directory's, says nothing reached the disk.
        failure_case{"fsync", 1, 0, before, keyreq_line(KEYREQ_WRITE_KEY, 0), left::both_old},
        failure_case{"fsync", 1, 0, before, keyreq_line(KEYREQ_WRITE_KEY, 0), left::both_old,
                     EINVAL},
        failure_case{"fsync", 2, 0, before, key_line, left::new_key_old_request},
        failure_case{"fsync", 3, 0, after, keyreq_line(KEYREQ_WRITE_REQUEST, 0),
                     left::new_key_old_request},
        failure_case{"fsync", 3, 0, after, keyreq_line(KEYREQ_WRITE_REQUEST, 0),
                     left::new_key_old_request, EINVAL},
        failure_case{"fsync", 4, 0, after, req_line, left::both_new},
        // A rename that fails removes its temporary; the earlier file stays.
        failure_case{"renameat", 1, 0, before, key_line, left::both_old},
        failure_case{"renameat", 2, 0, after, req_line, left::new_key_old_request},
        failure_case{"EVP_PKEY_new", 1, 0, before, keyreq_line(KEYREQ_PKEY_NEW),
                     left::new_key_old_request},
        failure_case{"EVP_PKEY_set1_RSA", 1, 0, before, keyreq_line(KEYREQ_PKEY_SET1_RSA, 0),
                     left::new_key_old_request},
        failure_case{"X509_REQ_new", 1, 0, before, keyreq_line(KEYREQ_REQ_NEW),
                     left::new_key_old_request},
        failure_case{"X509_REQ_set_version", 1, 0, before,
                     keyreq_line(KEYREQ_SET_VERSION, 0), left::new_key_old_request},
        failure_case{"X509_REQ_get_subject_name", 1, 0, before,
                     keyreq_line(KEYREQ_GET_SUBJECT_NAME), left::new_key_old_request},
        failure_case{"X509_NAME_add_entry_by_txt", 2, 0, before,
                     keyreq_line(KEYREQ_ADD_ENTRY, "CN", "dev.example"),
                     left::new_key_old_request},
        failure_case{"X509_REQ_set_pubkey", 1, 0, before, keyreq_line(KEYREQ_SET_PUBKEY, 0),
                     left::new_key_old_request},
        failure_case{"ASN1_STRING_set_default_mask_asc", 1, 0, before,
                     keyreq_line(KEYREQ_STRING_MASK, 0), left::new_key_old_request},
        failure_case{"X509_REQ_add1_attr_by_NID", 1, 0, after,
                     keyreq_line(KEYREQ_ADD_PASSWORD, 0), left::new_key_old_request},
        failure_case{"X509_REQ_add1_attr_by_NID", 1, -1, after,
                     keyreq_line(KEYREQ_ADD_PASSWORD, -1), left::new_key_old_request},
        failure_case{"OPENSSL_sk_new_null", 1, 0, after, keyreq_line(KEYREQ_EXTENSIONS_NEW),
                     left::new_key_old_request},
        // Room for the extension is made with the list: adding it cannot fail.
        failure_case{"OPENSSL_sk_reserve", 1, 0, after, keyreq_line(KEYREQ_EXTENSIONS_NEW),
                     left::new_key_old_request},
        failure_case{"X509V3_EXT_conf_nid", 1, 0, after,
                     keyreq_line(KEYREQ_ALT_NAME, "critical,DNS:dev.example"),
                     left::new_key_old_request},
        failure_case{"X509_REQ_add_extensions", 1, 0, after,
                     keyreq_line(KEYREQ_ADD_EXTENSIONS, 0), left::new_key_old_request},
        failure_case{"X509_REQ_sign", 1, 0, after, keyreq_line(KEYREQ_SIGN, 0),
                     left::new_key_old_request},
        failure_case{"openat", 3, 0, after, req_line, left::new_key_old_request},
        failure_case{"BIO_new_fd", 2, 0, after, req_line, left::new_key_old_request},
        // The request is encoded, read back and checked before it is written:
        // the library can report success for an encoding short of its contents.
        failure_case{"i2d_X509_REQ", 1, 0, after, keyreq_line(KEYREQ_WRITE_REQUEST, 0),
                     left::new_key_old_request},
        failure_case{"d2i_X509_REQ", 1, 0, after, keyreq_line(KEYREQ_WRITE_REQUEST, 0),
                     left::new_key_old_request},
        failure_case{"X509_REQ_verify", 1, 0, after, keyreq_line(KEYREQ_WRITE_REQUEST, 0),
                     left::new_key_old_request},
        failure_case{"X509_REQ_verify", 1, -1, after, keyreq_line(KEYREQ_WRITE_REQUEST, 0),
                     left::new_key_old_request},
        failure_case{"PEM_write_bio_X509_REQ", 1, 0, after,
                     keyreq_line(KEYREQ_WRITE_REQUEST, 0), left::new_key_old_request}),
    row_name);
// clang-format on

// A libc call that fails with an error keyreq takes in its stride: the run
// succeeds as if nothing had happened and leaves one matching pair.
void expect_no_failure(const char *func, int nth, int error)
{
    SCOPED_TRACE(std::string(func) + " " + std::to_string(nth) + " failing with errno " +
                 std::to_string(error));
    scratch_dir dir;
    run_options options;
    options.preload = FAULT_SHIM_PATH;
    options.env = {std::string("FAULT_FUNC=") + func, "FAULT_NTH=" + std::to_string(nth),
                   "FAULT_ERRNO=" + std::to_string(error)};
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "CN=dev.example"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_request(dir / req_name, dir / key_name).matches_key);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

// A file system that cannot flush a directory at all says so with one of
// these errors; the rename is then all there is, and the run succeeds.
TEST(KeyreqDirectoryFlush, UnsupportedIsNoFailure)
{
    for (int error : {EINVAL, EOPNOTSUPP, EROFS})
        for (int nth : {2, 4})
            expect_no_failure("fsync", nth, error);
}

// A temporary's name that is already taken is no failure: the next name is
// tried.
TEST(KeyreqTemporaryNames, ATakenNameIsSteppedOver)
{
    for (int nth : {2, 3})
        expect_no_failure("openat", nth, EEXIST);
}

// --- real causes on the disk -------------------------------------------------

TEST(KeyreqDisk, MissingBaseDirectoryFailsBeforeAnyFile)
{
    scratch_dir dir;
    std::string base = dir / "absent";
    run_result r = run_program(KEYREQ_PATH, {base, "O=Acme"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_OPEN_FILE, base.c_str(), key_name.c_str()));
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(KeyreqDisk, BasePathThatIsAFileFailsBeforeAnyFile)
{
    scratch_dir dir;
    write_file(dir / "plain", "x");
    run_result r = run_program(KEYREQ_PATH, {dir / "plain", "O=Acme"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_OPEN_FILE, (dir / "plain").c_str(), key_name.c_str()));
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
    EXPECT_EQ(r.out, in_base(key_line, dir.path()));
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
    EXPECT_EQ(r.out, in_base(key_line, dir.path()));
    EXPECT_EQ(read_file(dir / req_name), old_req);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

TEST(KeyreqDisk, DirectoryAtRequestNameFailsAtTheRequest)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / req_name).c_str(), 0700), 0);
    run_result r = run_program(KEYREQ_PATH, {dir.path(), "O=Acme"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, in_base(req_line, dir.path()));
    EXPECT_TRUE(read_key(dir / key_name).loaded);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
}

} // namespace
