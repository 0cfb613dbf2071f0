// keyreq -p as a script runs it, against a softhsm2 token that each test
// makes: the key made in the token, the key file naming it, the request it
// signed, every failure one line with both files and the token's objects as
// they were, the lock, and runs killed at each step of the token's.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "held_run.h"
#include "ossl_ptr.h"
#include "pkcs11_key.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"
#include "soft_token.h"

namespace {

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";
const std::string uri_label = "-----BEGIN PKCS#11 PROVIDER URI-----\n";

// The DER public key of the request at path, or "".
std::string request_public_key(const std::string &path)
{
    ossl_ptr<BIO> in(BIO_new_file(path.c_str(), "r"));
    ossl_ptr<X509_REQ> request(in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr)
                                  : nullptr);
    EVP_PKEY *key = request ? X509_REQ_get0_pubkey(request.get()) : nullptr;
    unsigned char *der = nullptr;
    int length = key ? i2d_PUBKEY(key, &der) : 0;
    ossl_ptr<unsigned char> owner(der);
    return length > 0 ? std::string(reinterpret_cast<char *>(der), length) : "";
}

class KeyreqPkcs11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why_not;
        if (!pkcs11_route_exists(&why_not))
            GTEST_SKIP() << why_not;
        ASSERT_TRUE(token.ok()) << token.why_not();
        with_token.env = {token.env()};
        with_token.timeout_seconds = 120;
    }

    run_result keyreq_p(const std::string &uri, const std::string &dir,
                        std::vector<std::string> args, const run_options &options)
    {
        args.insert(args.begin(), {"-p", uri, dir});
        return run_program(KEYREQ_PATH, args, options);
    }
    run_result keyreq_p(const std::string &dir, const std::vector<std::string> &args)
    {
        return keyreq_p(token.uri(), dir, args, with_token);
    }

    std::vector<token_object> objects()
    {
        std::vector<token_object> found;
        std::string why_not;
        EXPECT_TRUE(token.objects(&found, &why_not)) << why_not;
        return found;
    }

    // The pair in dir: the key file is the URI of a private key in the test's
    // token whose public half is the request's, labelled by the rule.
    void expect_token_pair(const scratch_dir &dir, const std::string &prefix = "devkey")
    {
        EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
        const std::string key = read_file(dir / key_name);
        EXPECT_EQ(key.rfind(uri_label, 0), 0u) << key;
        EXPECT_EQ(key.find("PRIVATE KEY"), std::string::npos) << key;
        EXPECT_EQ(file_mode(dir / key_name), 0600u);
        std::string why_not;
        EXPECT_TRUE(token.key_signs_for_request(dir / key_name, dir / req_name, &why_not))
            << why_not;
        bool found = false;
        for (const token_object &object : objects()) {
            if (object.type != "privkey")
                continue;
            EXPECT_EQ(object.label, prefix + "-" + object.id) << "not the label rule";
            if (token.public_key(object.label) == request_public_key(dir / req_name))
                found = true;
        }
        EXPECT_TRUE(found) << "no private key in the token with the request's public key";
    }

    soft_token token;
    run_options with_token;
};

// --- what a successful run writes -------------------------------------------

TEST_F(KeyreqPkcs11, MakesTheKeyInTheTokenAndSignsItsRequest)
{
    scratch_dir dir;
    run_result r = keyreq_p(dir.path(), {"C=DE,CN=dev-0001.example.net", "s3cret"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_PASSWORD_LENGTH, 6));
    EXPECT_EQ(r.err, "");
    expect_token_pair(dir);
    // One key pair, each half an object of its own, with one id.
    std::vector<token_object> found = objects();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, found[1].id);
    EXPECT_EQ(found[0].label, found[1].label);

    request_info req = read_request(dir / req_name, "");
    ASSERT_TRUE(req.loaded);
    EXPECT_TRUE(req.verifies);
    EXPECT_EQ(req.signature_nid, NID_sha1WithRSAEncryption);
    EXPECT_EQ(req.version, 0);
    EXPECT_EQ(req.subject, (std::vector<std::pair<std::string, std::string>>{
                               {"C", "DE"}, {"CN", "dev-0001.example.net"}}));
    EXPECT_EQ(req.password, "s3cret");
    EXPECT_EQ(req.alt_dns_names, std::vector<std::string>{"dev-0001.example.net"});

    // A second run makes a second object of its own beside the first.
    scratch_dir second;
    ASSERT_EQ(keyreq_p(second.path(), {"CN=dev.example"}).status, 0);
    EXPECT_EQ(objects().size(), 4u);
    expect_token_pair(second);
}

// Without object= the label's prefix is keyreq's own; a PIN file without
// its newline is the PIN all the same.
TEST_F(KeyreqPkcs11, DefaultLabelAndAPinFileWithoutNewline)
{
    scratch_dir dir;
    write_file(token.pin_file(), "1111");
    run_result r = keyreq_p(token.uri("token=device"), dir.path(), {"CN=dev.example"}, with_token);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_token_pair(dir, "drav-device-key");
}

// The key file names its token: with another token (another serial, the
// same label and PIN) it neither loads nor signs.
TEST_F(KeyreqPkcs11, KeyWorksWithItsTokenOnly)
{
    scratch_dir dir;
    ASSERT_EQ(keyreq_p(dir.path(), {"CN=dev.example"}).status, 0);
    soft_token other;
    ASSERT_TRUE(other.ok()) << other.why_not();
    std::string why_not;
    EXPECT_TRUE(token.key_signs_for_request(dir / key_name, dir / req_name, &why_not)) << why_not;
    EXPECT_FALSE(other.key_signs_for_request(dir / key_name, dir / req_name, &why_not))
        << "the key works with a token that did not make it";
}

// Whatever openssl.cnf says, keyreq's library context is its own.
TEST_F(KeyreqPkcs11, MakesItsPairWhateverTheConfigurationSays)
{
    scratch_dir conf;
    const std::vector<std::string> texts = {
        "openssl_conf = openssl_init\n[openssl_init\nproviders = \n", // broken
        "openssl_conf = openssl_init\n[openssl_init]\nproviders = p\n[p]\n"
        "pkcs11 = s\nnone = n\n[s]\npkcs11-module-path = /nonexistent.so\nactivate = 1\n"
        "[n]\nactivate = 1\n",
        "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp\n"
        "[evp]\ndefault_properties = ?provider!=pkcs11\n"};
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        write_file(conf / ("openssl" + std::to_string(i) + ".cnf"), texts[i]);
        run_options options = with_token;
        options.env.push_back("OPENSSL_CONF=" + (conf / ("openssl" + std::to_string(i) + ".cnf")));
        options.env.push_back("PKCS11_PROVIDER_MODULE=/nonexistent.so");
        scratch_dir dir;
        run_result r = keyreq_p(token.uri(), dir.path(), {"CN=dev.example"}, options);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
        std::string why_not;
        EXPECT_TRUE(token.key_signs_for_request(dir / key_name, dir / req_name, &why_not))
            << why_not;
    }
}

// -p as the first word takes the URI after it; without one, or without a
// base after the URI, it is a usage error that touches nothing.
TEST_F(KeyreqPkcs11, UsageErrorsTouchNothing)
{
    scratch_dir dir;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-p"},
          {"-p", token.uri()},
          {"-p", token.uri(), dir.path()},
          {"-p", token.uri(), "", "CN=x"},
          {"-p", token.uri(), dir.path(), "CN=x", "pw", "more"}}) {
        run_result r = run_program(KEYREQ_PATH, args, with_token);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, keyreq_line(KEYREQ_USAGE));
    }
    EXPECT_TRUE(dir_entries(dir.path()).empty());
    EXPECT_TRUE(objects().empty());
}

// --- failures: one line, status 255, the files and the token as they were ----

enum class fault {
    wrong_pin,
    no_token,
    module_missing,
    not_a_module,
    pin_in_uri,
    pin_file_missing,
    no_pin_source,
    pin_locked,
    token_full,
    no_rsa,
    rsa_up_to_1024,
    rsa_no_key_pair,
    removed_at_sign,
    hang_at_generate,
    subject_after_key
};

struct fault_case {
    const char *label;
    fault what;
    std::string line; // "@" stands for the scratch directory
};

void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqPkcs11Fault : public KeyreqPkcs11, public ::testing::WithParamInterface<fault_case> {};

TEST_P(KeyreqPkcs11Fault, PrintsItsLineAndLeavesFilesAndToken)
{
    const fault_case &c = GetParam();
    scratch_dir dir, scratch;
    ASSERT_EQ(keyreq_p(dir.path(), {"CN=earlier.example"}).status, 0);
    const std::vector<std::string> before = snapshot(dir.path());
    const std::vector<token_object> objects_before = objects();

    run_options options = with_token;
    std::string uri = token.uri();
    std::string subject = "CN=dev.example";
    const std::string standin = PKCS11_STANDIN_PATH;
    auto through_standin = [&](const char *name) {
        uri = token.uri("token=device;object=devkey", standin);
        options.env.insert(options.env.end(), {std::string("STANDIN_FAULT=") + name,
                                               "STANDIN_MODULE=" + std::string(softhsm_module),
                                               "STANDIN_MARK=" + (scratch / "met")});
    };
    switch (c.what) {
    case fault::wrong_pin:
        write_file(scratch / "pin", "9999\n");
        uri = "pkcs11:token=device?module-path=" + std::string(softhsm_module) +
              "&pin-source=file:" + (scratch / "pin");
        break;
    case fault::no_token:
        uri = token.uri("token=nosuch");
        break;
    case fault::module_missing:
        uri = token.uri("token=device", scratch / "none.so");
        break;
    case fault::not_a_module:
        write_file(scratch / "text.so", std::string(4096, 'x'));
        uri = token.uri("token=device", scratch / "text.so");
        break;
    case fault::pin_in_uri:
        uri = "pkcs11:token=device?module-path=" + std::string(softhsm_module) + "&pin-value=1111";
        break;
    case fault::pin_file_missing:
        uri = "pkcs11:token=device?module-path=" + std::string(softhsm_module) +
              "&pin-source=file:" + (scratch / "none");
        break;
    case fault::no_pin_source:
        uri = "pkcs11:token=device?module-path=" + std::string(softhsm_module);
        break;
    // The stand-in's faults, each named by its case's label.
    case fault::pin_locked:
    case fault::token_full:
    case fault::no_rsa:
    case fault::rsa_up_to_1024:
    case fault::rsa_no_key_pair:
    case fault::removed_at_sign:
        through_standin(c.label);
        break;
    case fault::hang_at_generate:
        through_standin(c.label);
        // The key's step (the second bounded one) is cut short.
        options.preload = FAULT_SHIM_PATH;
        options.env.insert(options.env.end(), {"ALARM_SECONDS=3", "ALARM_NTH=2"});
        break;
    case fault::subject_after_key:
        subject = "CN=" + std::string(120, 'x');
        break;
    }

    run_result r = keyreq_p(uri, dir.path(), {subject}, options);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(r.err, "");
    std::string expected = c.line;
    for (size_t at; (at = expected.find('@')) != std::string::npos;)
        expected.replace(at, 1, scratch.path());
    if (c.what == fault::subject_after_key)
        expected = keyreq_line(KEYREQ_VALUE_OVERFLOW, "CN", subject.substr(3, 99).c_str());
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(snapshot(dir.path()), before);
    if (c.what >= fault::pin_locked && c.what <= fault::hang_at_generate) {
        EXPECT_TRUE(file_exists(scratch / "met")) << "the stand-in's fault was not met";
    }
    // A run that made its object before it failed removed it again; one
    // stopped by its bound has no way to.
    if (c.what != fault::hang_at_generate) {
        std::vector<token_object> after = objects();
        EXPECT_EQ(after.size(), objects_before.size()) << "objects left in the token";
    }
}

std::string not_there(const char *format, const std::string &path, int error)
{
    return keyreq_line(format, path.c_str(), strerror(error));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, KeyreqPkcs11Fault,
    ::testing::Values(
        fault_case{"wrong_pin", fault::wrong_pin,
                   keyreq_line(KEYREQ_P11_WRONG_PIN, "CKR_PIN_INCORRECT")},
        fault_case{"no_token", fault::no_token,
                   keyreq_line(KEYREQ_P11_NO_TOKEN, "pkcs11:token=nosuch")},
        fault_case{"module_missing", fault::module_missing,
                   not_there(KEYREQ_P11_NO_MODULE, "@/none.so", ENOENT)},
        fault_case{"not_a_module", fault::not_a_module,
                   keyreq_line(KEYREQ_P11_MODULE_UNLOADABLE, "@/text.so",
                               "@/text.so: invalid ELF header")},
        fault_case{"pin_in_uri", fault::pin_in_uri,
                   keyreq_line(KEYREQ_P11_BAD_URI,
                               "a PIN in the URI (pin-value); give pin-source=file:<path>")},
        fault_case{"pin_file_missing", fault::pin_file_missing,
                   not_there(KEYREQ_P11_NO_PIN, "@/none", ENOENT)},
        fault_case{"no_pin_source", fault::no_pin_source,
                   keyreq_line(KEYREQ_P11_BAD_URI, "no pin-source")},
        fault_case{"pin_locked", fault::pin_locked,
                   keyreq_line(KEYREQ_P11_PIN_LOCKED, "CKR_PIN_LOCKED")},
        fault_case{"token_full", fault::token_full,
                   keyreq_line(KEYREQ_P11_FULL, "CKR_DEVICE_MEMORY")},
        fault_case{"no_rsa", fault::no_rsa,
                   keyreq_line(KEYREQ_P11_NO_MECHANISM, "CKR_MECHANISM_INVALID")},
        // The mechanism is there, but not for what keyreq needs of it.
        fault_case{"rsa_up_to_1024", fault::rsa_up_to_1024,
                   keyreq_line(KEYREQ_P11_NO_MECHANISM,
                               "CKM_RSA_PKCS_KEY_PAIR_GEN without 2048 bits")},
        fault_case{"rsa_no_key_pair", fault::rsa_no_key_pair,
                   keyreq_line(KEYREQ_P11_NO_MECHANISM,
                               "CKM_RSA_PKCS_KEY_PAIR_GEN without 2048 bits")},
        fault_case{"removed_at_sign", fault::removed_at_sign,
                   keyreq_line(KEYREQ_P11_REMOVED, "CKR_DEVICE_REMOVED")},
        fault_case{"hang_at_generate", fault::hang_at_generate,
                   keyreq_line(KEYREQ_P11_TIMED_OUT, PKCS11_STANDIN_PATH,
                               static_cast<int>(pkcs11_step_seconds))},
        fault_case{"subject_after_key", fault::subject_after_key, ""}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// --- in company, and killed ---------------------------------------------------

// Two runs at once on one directory and one token: A is held with its key
// in place and its request still to write; B does all its token work and
// waits at the lock, touching nothing; then B leaves its own pair.
TEST_F(KeyreqPkcs11, TwoRunsAtOnceTheSecondWaitsAtTheLock)
{
    scratch_dir dir, hold_a, hold_b;
    run_options a_options = with_token;
    a_options.preload = FAULT_SHIM_PATH;
    a_options.env.insert(a_options.env.end(),
                         {"HOLD_FUNC=PEM_write_bio_X509_REQ", "HOLD_DIR=" + hold_a.path()});
    running_program a =
        start_program(KEYREQ_PATH, {"-p", token.uri(), dir.path(), "CN=run-a.example"}, a_options);
    ASSERT_TRUE(wait_until_held(a, hold_a / "held")) << "run A was not held";
    const std::vector<std::string> while_a_held = snapshot(dir.path());

    run_options b_options = with_token;
    b_options.preload = FAULT_SHIM_PATH;
    b_options.env.insert(b_options.env.end(), {"HOLD_FUNC=renameat", "HOLD_DIR=" + hold_b.path()});
    running_program b =
        start_program(KEYREQ_PATH, {"-p", token.uri(), dir.path(), "CN=run-b.example"}, b_options);
    ::testing::AssertionResult b_waited =
        wait_until_waiting_for_lock(b, dir.path(), hold_b / "held");
    const std::vector<std::string> while_b_waited = snapshot(dir.path());
    write_file(hold_a / "release", "");
    run_result ra = finish_program(a);
    ASSERT_TRUE(b_waited) << "run B did not wait for run A's lock";
    EXPECT_EQ(while_b_waited, while_a_held) << "run B touched the directory while A held it";
    EXPECT_EQ(ra.status, 0) << ra.out;

    ::testing::AssertionResult b_held = wait_until_held(b, hold_b / "held");
    std::string why_not;
    bool a_pair_works = token.key_signs_for_request(dir / key_name, dir / req_name, &why_not);
    std::vector<std::string> a_names = read_request(dir / req_name, "").alt_dns_names;
    write_file(hold_b / "release", "");
    ASSERT_TRUE(b_held) << "run B did not go on once run A ended";
    run_result rb = finish_program(b);
    EXPECT_TRUE(a_pair_works) << "run A's pair: " << why_not;
    EXPECT_EQ(a_names, std::vector<std::string>{"run-a.example"});
    EXPECT_EQ(rb.status, 0) << rb.out;
    expect_token_pair(dir);
    EXPECT_EQ(read_request(dir / req_name, "").alt_dns_names,
              std::vector<std::string>{"run-b.example"});
}

// Where a run is killed: in the key's generation, in the signature, at the
// lock, with the key in its temporary, with the request's temporary open.
struct kill_point {
    const char *label;
    const char *func;
    bool key_in_place; // the new key file is in place, the request still the earlier one
};

void PrintTo(const kill_point &p, std::ostream *os)
{
    *os << p.label;
}

class KeyreqPkcs11Killed : public KeyreqPkcs11, public ::testing::WithParamInterface<kill_point> {};

TEST_P(KeyreqPkcs11Killed, LeavesTheFilesAsTheyWereOrWhole)
{
    const kill_point &point = GetParam();
    scratch_dir dir, hold;
    ASSERT_EQ(keyreq_p(dir.path(), {"CN=earlier.example"}).status, 0);
    const std::vector<std::string> before = snapshot(dir.path());
    run_options options = with_token;
    options.preload = FAULT_SHIM_PATH;
    options.env.insert(options.env.end(),
                       {std::string("HOLD_FUNC=") + point.func, "HOLD_DIR=" + hold.path()});
    running_program run =
        start_program(KEYREQ_PATH, {"-p", token.uri(), dir.path(), "CN=killed.example"}, options);
    ASSERT_TRUE(wait_until_held(run, hold / "held")) << "the run did not reach " << point.label;
    kill(run.pid, SIGKILL);
    EXPECT_EQ(finish_program(run).status, -SIGKILL);

    // Under the final names: the earlier pair, whole; or, killed once the
    // new key file was in place, that file whole beside the earlier request.
    std::vector<std::string> finals;
    for (const std::string &name : dir_entries(dir.path()))
        if (name[0] != '.')
            finals.push_back(name);
    EXPECT_EQ(finals, (std::vector<std::string>{req_name, key_name}));
    EXPECT_EQ(read_request(dir / req_name, "").alt_dns_names,
              std::vector<std::string>{"earlier.example"});
    std::string why_not;
    if (point.key_in_place) {
        EXPECT_EQ(read_file(dir / key_name).rfind(uri_label, 0), 0u);
        EXPECT_NE(snapshot(dir.path()), before);
    } else {
        EXPECT_TRUE(token.key_signs_for_request(dir / key_name, dir / req_name, &why_not))
            << why_not;
    }
    // Any object the killed run left follows the label rule.
    for (const token_object &object : objects())
        EXPECT_EQ(object.label, "devkey-" + object.id);

    run_result next = keyreq_p(dir.path(), {"CN=next.example"});
    EXPECT_EQ(next.status, 0) << next.out;
    expect_token_pair(dir);
    EXPECT_EQ(read_request(dir / req_name, "").alt_dns_names,
              std::vector<std::string>{"next.example"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    At, KeyreqPkcs11Killed,
    ::testing::Values(
        kill_point{"key_generation", "EVP_PKEY_generate", false},
        kill_point{"signature", "X509_REQ_sign", false},
        kill_point{"lock", "flock", false},
        kill_point{"key_in_its_temporary", "fsync", false},
        kill_point{"request_temporary_open", "PEM_write_bio_X509_REQ", true}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// A flush of the directory that fails once the key file is in place fails
// the run, but the file stays under its name, and so does the object it
// names: the run's removal of its own object stops at the rename.
TEST_F(KeyreqPkcs11, AKeyFileInPlaceKeepsItsObjectWhenItsFlushFails)
{
    scratch_dir dir, marks;
    run_options options = with_token;
    options.preload = FAULT_SHIM_PATH;
    // The second flush: the key file's own, then its directory's.
    options.env.insert(options.env.end(),
                       {"FAULT_FUNC=fsync", "FAULT_NTH=2", "FAULT_MARK=" + (marks / "failed")});
    run_result r = keyreq_p(token.uri(), dir.path(), {"CN=flushed.example"}, options);
    EXPECT_TRUE(file_exists(marks / "failed")) << "no flush failed";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_OPEN_FILE, dir.path().c_str(), key_name.c_str()));
    ASSERT_EQ(read_file(dir / key_name).rfind(uri_label, 0), 0u);
    std::vector<token_object> left = objects();
    ASSERT_EQ(left.size(), 2u) << "the key's two halves";
    for (const token_object &object : left)
        EXPECT_EQ(object.label, "devkey-" + object.id);
}

// Where libcrypto has no route to the provider, -p refuses with its line
// before anything on disk changes.
TEST(KeyreqPkcs11WithoutTheRoute, RefusesWithItsLine)
{
#ifdef KEYREQ_PKCS11
    GTEST_SKIP() << "this keyreq reaches tokens";
#else
    scratch_dir dir;
    run_result r = run_program(KEYREQ_PATH, {"-p",
                                             "pkcs11:token=device?module-path=/x.so&"
                                             "pin-source=file:/p",
                                             dir.path(), "CN=dev.example"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(keyreq_line(KEYREQ_P11_UNSUPPORTED, "").substr(0, 50), 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir_entries(dir.path()).empty());
#endif
}

} // namespace
