// The key directory judge on fixture directories, each with the verdict it
// must give: the judge decides every crash, allocation and power-cut test of
// keyreq's files, so a judge that passed a torn file would hide the fault.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "keydir_judge.h"
#include "ossl_ptr.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"

namespace {

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";

using pair_files = keyreq_pair;

pair_files make_pair()
{
    return make_keyreq_pair(KEYREQ_PATH, "O=Acme,CN=dev.example");
}

std::string key_of_bits(int bits)
{
    ossl_ptr<BIGNUM> e(BN_new());
    ossl_ptr<RSA> rsa(RSA_new());
    ossl_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!e || !rsa || !out || BN_set_word(e.get(), RSA_F4) != 1 ||
        RSA_generate_key_ex(rsa.get(), bits, e.get(), nullptr) != 1 ||
        PEM_write_bio_RSAPrivateKey(out.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1)
        throw std::runtime_error("no test key");
    char *data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

ossl_ptr<EVP_PKEY> key_from(const std::string &pem)
{
    ossl_ptr<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw std::runtime_error("fixture key does not load");
    return key;
}

std::string text_of(BIO *out)
{
    char *data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<size_t>(length));
}

// The same key in the PKCS#8 form ("BEGIN PRIVATE KEY"): a complete key, but
// not the form keyreq writes.
std::string pkcs8_of(const std::string &key_pem)
{
    ossl_ptr<EVP_PKEY> key = key_from(key_pem);
    ossl_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1)
        throw std::runtime_error("no PKCS#8 form");
    std::string text = text_of(out.get());
    if (text.rfind("-----BEGIN PRIVATE KEY-----\n", 0) != 0)
        throw std::runtime_error("not the PKCS#8 label: " + text.substr(0, 40));
    return text;
}

// A request that verifies and belongs to the key, with another subject: what
// no run of keyreq leaves, since a run makes its key before its request.
std::string request_for(const std::string &key_pem)
{
    ossl_ptr<EVP_PKEY> key = key_from(key_pem);
    ossl_ptr<X509_REQ> req(X509_REQ_new());
    ossl_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!req || !out || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("other.example"), -1, -1,
                                   0) != 1 ||
        X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0 ||
        PEM_write_bio_X509_REQ(out.get(), req.get()) != 1)
        throw std::runtime_error("no request for the key");
    return text_of(out.get());
}

// The files of three runs: the one before the last (older), the last
// completed one (previous) and one that was under way (next); plus another
// run's files, which belong to neither.
struct fixtures {
    pair_files older = make_pair();
    pair_files previous = make_pair();
    pair_files next = make_pair();
    pair_files other = make_pair();
    std::string small_key = key_of_bits(1024);
    std::string next_key_pkcs8 = pkcs8_of(next.key);
    std::string request_for_previous_key = request_for(previous.key);
};

const fixtures &files()
{
    static const fixtures f;
    return f;
}

std::string flip_middle_byte(std::string text)
{
    char &c = text[text.size() / 2];
    c = c == 'A' ? 'B' : 'A';
    return text;
}

std::string zero_tail(std::string text)
{
    for (size_t i = text.size() - 200; i < text.size(); ++i)
        text[i] = '\0';
    return text;
}

struct judge_case {
    const char *name;
    // Lays out the directory from the fixtures.
    std::function<void(const scratch_dir &, const fixtures &)> lay_out;
    const char *key;
    const char *request;
    bool sound;
    int temporaries = 0;
    std::vector<std::string> strays = {};
};

void PrintTo(const judge_case &c, std::ostream *os)
{
    *os << c.name;
}

void put(const scratch_dir &dir, const std::string &key, const std::string &request)
{
    write_file(dir / key_name, key);
    write_file(dir / req_name, request);
}

const judge_case cases[] = {
    {"clean_previous_pair", [](auto &d, auto &f) { put(d, f.previous.key, f.previous.request); },
     "kept", "kept", true},
    {"clean_new_pair", [](auto &d, auto &f) { put(d, f.next.key, f.next.request); }, "new", "new",
     true},
    {"new_key_beside_previous_request",
     [](auto &d, auto &f) { put(d, f.next.key, f.previous.request); }, "new", "kept", true},
    {"temporaries_beside_the_pair",
     [](auto &d, auto &f) {
         put(d, f.previous.key, f.previous.request);
         write_file(d / ".drav-private.key.a1B2c3", f.next.key.substr(0, 100));
         write_file(d / ".drav-csr.req.Zz9yY8", "");
     },
     "kept", "kept", true, 2},
    // Hidden names that are not the temporaries keyreq makes ("." NAME "."
    // and six letters or digits).
    {"hidden_strays",
     [](auto &d, auto &f) {
         put(d, f.previous.key, f.previous.request);
         write_file(d / ".drav-private.key.a1B2c3.old", f.next.key);
         write_file(d / ".drav-csr.req.a1-2c3", "");
         write_file(d / ".drav-csr.req.a1B2c", "");
         write_file(d / ".profile", "");
     },
     "kept",
     "kept",
     false,
     0,
     {".drav-csr.req.a1-2c3", ".drav-csr.req.a1B2c", ".drav-private.key.a1B2c3.old", ".profile"}},
    {"torn_key", [](auto &d, auto &f) { put(d, f.next.key.substr(0, 900), f.previous.request); },
     "torn", "kept", false},
    {"flipped_byte_in_key",
     [](auto &d, auto &f) { put(d, flip_middle_byte(f.next.key), f.previous.request); }, "torn",
     "kept", false},
    {"zeroed_tail_of_key",
     [](auto &d, auto &f) { put(d, zero_tail(f.next.key), f.previous.request); }, "torn", "kept",
     false},
    {"empty_key", [](auto &d, auto &f) { put(d, "", f.previous.request); }, "empty", "kept", false},
    {"missing_key", [](auto &d, auto &f) { write_file(d / req_name, f.previous.request); },
     "missing", "kept", false},
    {"pkcs8_key", [](auto &d, auto &f) { put(d, f.next_key_pkcs8, f.next.request); }, "torn",
     "torn", false},
    {"key_of_1024_bits", [](auto &d, auto &f) { put(d, f.small_key, f.previous.request); }, "torn",
     "kept", false},
    {"older_key", [](auto &d, auto &f) { put(d, f.older.key, f.previous.request); }, "older",
     "kept", false},
    {"request_not_for_the_key", [](auto &d, auto &f) { put(d, f.next.key, f.other.request); },
     "new", "torn", false},
    {"new_request_beside_previous_key",
     [](auto &d, auto &f) { put(d, f.previous.key, f.next.request); }, "kept", "torn", false},
    {"own_request_beside_previous_key",
     [](auto &d, auto &f) { put(d, f.previous.key, f.request_for_previous_key); }, "kept", "torn",
     false},
    {"older_request", [](auto &d, auto &f) { put(d, f.next.key, f.older.request); }, "new", "older",
     false},
    {"torn_request", [](auto &d, auto &f) { put(d, f.next.key, f.next.request.substr(0, 300)); },
     "new", "torn", false},
    {"empty_request", [](auto &d, auto &f) { put(d, f.next.key, ""); }, "new", "empty", false},
    {"stray_file",
     [](auto &d, auto &f) {
         put(d, f.previous.key, f.previous.request);
         write_file(d / "drav-private.key.bak", f.previous.key);
     },
     "kept",
     "kept",
     false,
     0,
     {"drav-private.key.bak"}},
};

class KeydirJudge : public ::testing::TestWithParam<judge_case> {};

TEST_P(KeydirJudge, GivesTheVerdictOfTheFixture)
{
    const judge_case &c = GetParam();
    const fixtures &f = files();
    scratch_dir dir;
    c.lay_out(dir, f);
    keydir_before before{sha256_hex(f.previous.key),
                         sha256_hex(f.previous.request),
                         {sha256_hex(f.older.key), sha256_hex(f.older.request)}};
    keydir_verdict v = judge_keydir(dir.path(), before);
    EXPECT_EQ(v.key, c.key) << v.line();
    EXPECT_EQ(v.request, c.request) << v.line();
    EXPECT_EQ(v.temporaries, c.temporaries) << v.line();
    EXPECT_EQ(v.strays, c.strays) << v.line();
    EXPECT_EQ(v.sound(), c.sound) << v.line();
    EXPECT_EQ(v.line().rfind(c.sound ? "judge: ok " : "judge: FAIL (", 0), 0u) << v.line();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KeydirJudge, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The power-cut rig's command: the verdict from a state file, one line, and
// its status.
struct program_case {
    const char *name;
    std::function<void(const scratch_dir &, const fixtures &)> lay_out;
    std::function<std::string(const fixtures &)> state; // the state file's text
    int status;
    std::function<std::string(const fixtures &)> out; // its line
};

std::string state_of(const fixtures &f)
{
    return "last " + sha256_hex(f.previous.key) + " " + sha256_hex(f.previous.request) +
           "\nolder " + sha256_hex(f.older.key) + "\n";
}

const program_case program_cases[] = {
    {"sound", [](auto &d, auto &f) { put(d, f.next.key, f.previous.request); }, state_of, 0,
     [](auto &f) {
         return "judge: ok key=new request=kept temporaries=0 found " + sha256_hex(f.next.key) +
                " " + sha256_hex(f.previous.request) + "\n";
     }},
    {"each_fault_named",
     [](auto &d, auto &f) {
         put(d, f.older.key, "");
         write_file(d / "stray", "x");
     },
     state_of, 1,
     [](auto &f) {
         return "judge: FAIL (key older,request empty,stray file stray) key=older request=empty "
                "temporaries=0 found " +
                sha256_hex(f.older.key) + " " + sha256_hex("") + "\n";
     }},
    {"no_last_line", [](auto &d, auto &f) { put(d, f.previous.key, f.previous.request); },
     [](auto &f) { return "older " + sha256_hex(f.older.key) + "\n"; }, 1,
     [](auto &) {
         return std::string("judge: FAIL (no state) the state file has no last line\n");
     }},
};

void PrintTo(const program_case &c, std::ostream *os)
{
    *os << c.name;
}

class KeydirJudgeProgram : public ::testing::TestWithParam<program_case> {};

TEST_P(KeydirJudgeProgram, PrintsItsLineAndExitsWithItsVerdict)
{
    const program_case &c = GetParam();
    const fixtures &f = files();
    scratch_dir dir, state;
    c.lay_out(dir, f);
    write_file(state / "state", c.state(f));
    run_result r = run_program(POWERCUT_JUDGE_PATH, {dir.path(), state / "state"});
    EXPECT_EQ(r.out, c.out(f));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Runs, KeydirJudgeProgram, ::testing::ValuesIn(program_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KeydirJudgeProgram, AMissingDirectoryFails)
{
    const fixtures &f = files();
    scratch_dir state;
    write_file(state / "state", state_of(f));
    run_result r = run_program(POWERCUT_JUDGE_PATH, {state / "absent", state / "state"});
    EXPECT_EQ(r.out.rfind("judge: FAIL (no key directory) ", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
}

} // namespace
