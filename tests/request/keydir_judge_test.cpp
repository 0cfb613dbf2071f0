// The key directory judge on fixture directories, each with the verdict it
// must give: the judge decides every crash, allocation and power-cut test of
// keyreq's files, so a judge that passed a torn file would hide the fault.
#include <gtest/gtest.h>

#include <functional>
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

// The files of three runs: the one before the last (older), the last
// completed one (previous) and one that was under way (next); plus another
// run's files, which belong to neither.
struct fixtures {
    pair_files older = make_pair();
    pair_files previous = make_pair();
    pair_files next = make_pair();
    pair_files other = make_pair();
    std::string small_key = key_of_bits(1024);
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
     "kept", "kept", true},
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
    {"key_of_1024_bits", [](auto &d, auto &f) { put(d, f.small_key, f.previous.request); }, "torn",
     "kept", false},
    {"older_key", [](auto &d, auto &f) { put(d, f.older.key, f.previous.request); }, "older",
     "kept", false},
    {"request_not_for_the_key", [](auto &d, auto &f) { put(d, f.next.key, f.other.request); },
     "new", "torn", false},
    {"new_request_beside_previous_key",
     [](auto &d, auto &f) { put(d, f.previous.key, f.next.request); }, "kept", "torn", false},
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
     "kept", "kept", false},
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
    EXPECT_EQ(v.sound(), c.sound) << v.line();
    EXPECT_EQ(v.line().rfind(c.sound ? "judge: ok " : "judge: FAIL (", 0), 0u) << v.line();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KeydirJudge, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The rig's command: the same verdict from a state file, and its status.
TEST(KeydirJudgeLine, NamesEachFaultAndTheFilesFound)
{
    const fixtures &f = files();
    scratch_dir dir;
    put(dir, f.older.key, "");
    write_file(dir / "stray", "x");
    keydir_before before;
    write_file(dir / "state", "last " + sha256_hex(f.previous.key) + " " +
                                  sha256_hex(f.previous.request) + "\nolder " +
                                  sha256_hex(f.older.key) + "\n");
    ASSERT_TRUE(read_keydir_before(dir / "state", &before));
    std::remove((dir / "state").c_str());
    EXPECT_EQ(judge_keydir(dir.path(), before).line(),
              "judge: FAIL (key older,request empty,stray file stray) key=older request=empty "
              "temporaries=0 found " +
                  sha256_hex(f.older.key) + " " + sha256_hex(""));
}

} // namespace
