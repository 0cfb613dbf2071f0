// A renewal whose key is in a PKCS#11 token (RENEW_PKCS11): keyreq -p makes
// each new key in a softhsm2 token of the test's own, devcred-renew reads its
// public half through the pkcs11 provider, the shipped send command presents
// the pair in service under mutual TLS through the provider (-o), and the
// token keeps one device key: the one in service.  A run killed at any step
// leaves at most one more, which the next run removes.
#include <set>
#include <sstream>

#include "held_run.h"
#include "pkcs11_token.h"
#include "renewal_fixture.h"
#include "soft_token.h"

namespace {

const std::string uri_first_line = "-----BEGIN PKCS#11 PROVIDER URI-----";
const std::string prefix = "devkey";

// The DER public key of the first certificate in the PEM text, or "".
std::string certificate_public_key(const std::string &pem)
{
    ossl_ptr<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<X509> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    EVP_PKEY *key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    unsigned char *der = nullptr;
    int length = key ? i2d_PUBKEY(key, &der) : 0;
    ossl_ptr<unsigned char> owner(der);
    return length > 0 ? std::string(reinterpret_cast<char *>(der), length) : "";
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

class renewal_pkcs11 : public renewal {
protected:
    std::unique_ptr<soft_token> token;
    run_options with_token;

    void SetUp() override
    {
        renewal::SetUp();
        std::string why_not;
        if (!pkcs11_route_exists(&why_not))
            GTEST_SKIP() << why_not;
        token.reset(new soft_token);
        if (!token->ok())
            GTEST_SKIP() << token->why_not();
        // The TLS client's openssl.cnf: the pkcs11 provider with the
        // token's module and PIN file, and the default provider.
        write_file(work / "pkcs11-client.cnf",
                   "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                   "[provider_sect]\ndefault = default_sect\npkcs11 = pkcs11_sect\n"
                   "[default_sect]\nactivate = 1\n[pkcs11_sect]\n"
                   "pkcs11-module-path = " +
                       std::string(softhsm_module) + "\npkcs11-module-token-pin = file:" +
                       token->pin_file() + "\npkcs11-module-quirks = no-deinit\nactivate = 1\n");
        with_token.env = {token->env()};
        token_settings("due");
    }

    // The settings with the key in the token: the send command given, with
    // the certificate profile given ("": the CA's default), the pair in
    // service presented through the provider.
    void token_settings(const std::string &profile, int hours = 720, const std::string &send = "")
    {
        settings((send.empty() ? send_cfssl() : send) + (profile.empty() ? "" : " -p " + profile) +
                     " -o " + (work / "pkcs11-client.cnf"),
                 hours, 60, "RENEW_PKCS11=" + token->uri("token=device;object=" + prefix) + "\n");
    }

    // The ids (hex) of the token's device keys, as the label rule names
    // them: objects labelled "<prefix>-<their own id>".
    std::set<std::string> device_keys() const
    {
        std::vector<token_object> found;
        std::string why_not;
        EXPECT_TRUE(token->objects(&found, &why_not)) << why_not;
        std::set<std::string> ids;
        for (const token_object &o : found)
            if (o.label == prefix + "-" + o.id)
                ids.insert(o.id);
        return ids;
    }

    std::string id_in_service() const { return hex(key_file_object_id(in_service().key)); }

    // The pair in service names a key of the token, and its certificate is
    // for that key; the token holds that key alone.
    void expect_token_pair_in_service() const
    {
        pair_seen pair = in_service();
        EXPECT_EQ(pair.key.rfind(uri_first_line, 0), 0u) << pair.key;
        std::string id = id_in_service();
        ASSERT_NE(id, "");
        EXPECT_EQ(token->public_key(prefix + "-" + id), certificate_public_key(pair.cert));
        EXPECT_EQ(device_keys(), std::set<std::string>{id});
    }

    // The first enrolment, whose certificate is due at the next run.
    void enrol_in_token()
    {
        run_result r = renew(with_token);
        ASSERT_EQ(r.out, line(RENEW_DONE, "missing"));
        ASSERT_EQ(r.status, RENEW_SWITCHED);
        expect_token_pair_in_service();
    }
};

// The enrolment, then renewals under mutual TLS with the pair in service,
// each due at the next run: the renewal server demands the client
// certificate (no HMAC key reaches it), and after each switch the earlier
// key's objects are gone from the token.
TEST_F(renewal_pkcs11, renews_in_the_token_under_mutual_tls_keeping_one_key)
{
    enrol_in_token();
    if (HasFatalFailure())
        return;
    std::set<std::string> seen{id_in_service()};
    // A certificate of each longer profile, at RENEW_HOURS that the one in
    // service is due under and the new one is not.
    const struct {
        const char *profile;
        int hours;
    } renewals[] = {{"", 720}, {"long", 3000}};
    for (const auto &step : renewals) {
        SCOPED_TRACE(*step.profile ? step.profile : "default");
        token_settings(step.profile, step.hours,
                       send_cfssl("https://127.0.0.1:" + std::to_string(free_port()), "/dev/null"));
        run_result r = renew(with_token);
        EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
        ASSERT_EQ(r.status, RENEW_SWITCHED);
        expect_token_pair_in_service();
        EXPECT_TRUE(seen.insert(id_in_service()).second) << "the key in service is not new";
    }
    // And a run with nothing to do keeps the one key.
    run_result valid = renew(with_token);
    EXPECT_EQ(valid.out, line(RENEW_VALID));
    EXPECT_EQ(device_keys(), std::set<std::string>{id_in_service()});
}

// Objects that are not a device key's by the label rule are never touched:
// another label, or the prefix with an id that is not the object's own.
TEST_F(renewal_pkcs11, leaves_objects_the_label_rule_does_not_name)
{
    run_options tool = token->tool_options();
    for (const std::vector<std::string> &made :
         {std::vector<std::string>{"--label", "someone-else", "--id", "0102"},
          std::vector<std::string>{"--label", prefix + "-0a0b", "--id", "0c0d"}}) {
        std::vector<std::string> args{"--module", softhsm_module, "--login",    "--pin",
                                      "1111",     "--keypairgen", "--key-type", "rsa:2048"};
        args.insert(args.end(), made.begin(), made.end());
        run_result r = run_program(find_on_path("pkcs11-tool"), args, tool);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    enrol_in_token();
    std::vector<token_object> found;
    std::string why_not;
    ASSERT_TRUE(token->objects(&found, &why_not)) << why_not;
    EXPECT_EQ(found.size(), 6u) << "the two others' halves and the key in service's";
}

// A token that stops answering (its module's login never returns): the
// run's first step in the token ends at RENEW_TIMEOUT with its line, and
// the pair in service stays.
TEST_F(renewal_pkcs11, a_token_that_does_not_answer_ends_the_run_at_its_bound)
{
    enrol_in_token();
    if (HasFatalFailure())
        return;
    const pair_seen before = in_service();
    scratch_dir scratch;
    const int timeout = 3;
    settings(send_to_nobody(), 720, timeout,
             "RENEW_PKCS11=" + token->uri("token=device;object=" + prefix, PKCS11_STANDIN_PATH) +
                 "\n");
    run_options options = with_token;
    options.env.insert(options.env.end(), {"STANDIN_FAULT=hang_at_login",
                                           "STANDIN_MODULE=" + std::string(softhsm_module),
                                           "STANDIN_MARK=" + (scratch / "met")});
    run_result r = renew(options);
    char want[256];
    snprintf(want, sizeof want, RENEW_PKCS11_HUNG, "RENEW", static_cast<long>(timeout));
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, RENEW_LOCAL);
    EXPECT_TRUE(file_exists(scratch / "met")) << "the stand-in's fault was not met";
    EXPECT_EQ(in_service(), before);
}

// A flush of the key directory that fails may leave the removal of an
// earlier pair off the disk, where a power cut would bring it back: the
// token's objects go only once such removals are on disk.  So, whichever of
// a run's flushes fails, every key file in the directory, in service,
// pending or in a pair left behind, still names an object of the token.
class renewal_pkcs11_flush : public renewal_pkcs11 {
protected:
    run_options host;
    std::string token_dir;

    void SetUp() override
    {
        renewal_pkcs11::SetUp();
        if (IsSkipped())
            return;
        if (running_under_emulator())
            GTEST_SKIP() << "the shim picks the program by its file, and the emulator runs it";
        host.host_program = true;
        // The token's folder: its configuration, PIN file and token files.
        const std::string pin_file = token->pin_file();
        token_dir = pin_file.substr(0, pin_file.rfind('/'));
    }

    void save(const std::string &to) const
    {
        copy_tree(dir, to + "/devcred");
        copy_tree(token_dir, to + "/token");
    }
    void restore(const std::string &from) const
    {
        copy_tree(from + "/devcred", dir);
        copy_tree(from + "/token", token_dir);
    }

    std::vector<std::string> key_files() const
    {
        run_result found =
            run_program("/usr/bin/find", {dir, "-name", "drav-private.key", "-type", "f"}, host);
        std::vector<std::string> paths;
        std::istringstream lines(found.out);
        for (std::string path; std::getline(lines, path);)
            paths.push_back(path);
        return paths;
    }

    // Runs devcred-renew from the state saved in from, once for each of its
    // flushes, with that flush failing, and checks the key files after each;
    // saves into left the state of a renewal that left the earlier pair on
    // disk.
    // Returns the line of the run that met no failing flush.
    std::string each_flush_failing(const std::string &from, const std::string &left)
    {
        int n = 1;
        for (;; ++n) {
            SCOPED_TRACE("fsync " + std::to_string(n));
            restore(from);
            scratch_dir marks;
            run_options options = with_token;
            options.preload = FAULT_SHIM_PATH;
            options.env.insert(options.env.end(),
                               {"FAULT_FUNC=fsync", "FAULT_NTH=" + std::to_string(n),
                                "FAULT_PROGRAM=devcred-renew", "FAULT_MARK=" + (marks / "failed")});
            run_result r = renew(options);
            if (!file_exists(marks / "failed")) {
                EXPECT_GT(n, 3) << "the run met too few flushes";
                return r.out;
            }
            std::set<std::string> objects = device_keys();
            std::vector<std::string> paths = key_files();
            for (const std::string &path : paths) {
                std::string id = hex(key_file_object_id(contents(path)));
                EXPECT_EQ(objects.count(id), 1u)
                    << path << " names an object that is gone; " << r.out;
            }
            // Renewed, with the earlier pair still there beside the new one.
            if (r.out == line(RENEW_DONE, "RENEW") && paths.size() > 1 &&
                !file_exists(left + "/devcred"))
                save(left);
        }
    }
};

TEST_F(renewal_pkcs11_flush, whichever_fails_every_key_file_names_an_object)
{
    enrol_in_token();
    if (HasFatalFailure())
        return;
    // Due under 3000 hours, and the CA's "long" certificate is not.
    token_settings("long", 3000,
                   send_cfssl("https://127.0.0.1:" + std::to_string(free_port()), "/dev/null"));
    scratch_dir enrolled, left, after;
    save(enrolled.path());
    // The renewal, past its last flush, works.
    EXPECT_EQ(each_flush_failing(enrolled.path(), left.path()), line(RENEW_DONE, "RENEW"));
    ASSERT_TRUE(file_exists(left / "devcred")) << "no failing flush left an earlier pair";
    // And the run after one that left an earlier pair: the same, and past
    // its last flush the earlier pair and its key's objects are gone.
    EXPECT_EQ(each_flush_failing(left.path(), after.path()), line(RENEW_VALID));
    EXPECT_EQ(key_files().size(), 1u);
    EXPECT_EQ(device_keys(), std::set<std::string>{id_in_service()});
}

// Where a run is killed: in keyreq once its object is made and before its
// key file names it; at the send command with the pending key written; in
// devcred-renew after the switch, before its tidy step.
struct kill_point {
    const char *label;
    const char *program; // the fault shim's FAULT_PROGRAM; "" for the send command
    const char *func;
    int nth;
    bool switched; // the new pair went into service before the kill
};

void PrintTo(const kill_point &p, std::ostream *os)
{
    *os << p.label;
}

class renewal_pkcs11_killed : public renewal_pkcs11,
                              public ::testing::WithParamInterface<kill_point> {};

TEST_P(renewal_pkcs11_killed, leaves_at_most_one_more_key_which_the_next_run_removes)
{
    const kill_point &p = GetParam();
    if (running_under_emulator())
        GTEST_SKIP() << "the shim picks the program by its file, and the emulator runs it";
    enrol_in_token();
    if (HasFatalFailure())
        return;
    const pair_seen before = in_service();
    const std::string earlier = id_in_service();
    scratch_dir hold;
    token_settings("");
    run_options options = with_token;
    if (*p.program) {
        options.preload = FAULT_SHIM_PATH;
        options.env.insert(options.env.end(),
                           {std::string("HOLD_FUNC=") + p.func, "HOLD_DIR=" + hold.path(),
                            "HOLD_NTH=" + std::to_string(p.nth),
                            std::string("FAULT_PROGRAM=") + p.program});
    } else {
        write_script(bin + "/send", "touch '" + (hold / "held") + "'\nexec sleep 100\n");
        token_settings("", 720, bin + "/send");
    }
    std::vector<pid_t> others = children();
    running_program run = start_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"}, options);
    ASSERT_TRUE(wait_until_held(run, hold / "held")) << "the run did not reach " << p.label;
    // Everything at once, as a power cut would: the run and what it ran
    // (which would hold the run's output open).
    std::vector<pid_t> ran = children_of(run.pid);
    kill(run.pid, SIGKILL);
    for (pid_t pid : ran)
        kill(pid, SIGKILL);
    finish_program(run);
    expect_nothing_left(others);

    const std::string pending_after_kill = contents(dir + "/pending/drav-private.key");
    std::set<std::string> after_kill = device_keys();
    EXPECT_EQ(after_kill.size(), 2u) << "the key in service and the one the run made";
    EXPECT_EQ(after_kill.count(p.switched ? id_in_service() : earlier), 1u);
    if (!p.switched) {
        EXPECT_EQ(in_service(), before);
    }

    // The next run removes the object no file names, whatever it does next.
    token_settings("", 720, send_to_nobody());
    run_result next = renew(with_token);
    std::set<std::string> named{id_in_service()};
    std::string pending = hex(key_file_object_id(contents(dir + "/pending/drav-private.key")));
    if (!pending.empty())
        named.insert(pending);
    EXPECT_EQ(device_keys(), named) << next.out;
    EXPECT_LE(named.size(), 2u);
    // A pending key left by the killed run is kept, object and all: its
    // request may be with the CA.
    if (!pending_after_kill.empty() && !p.switched) {
        EXPECT_EQ(contents(dir + "/pending/drav-private.key"), pending_after_kill);
    }
    if (p.switched) {
        EXPECT_EQ(next.out, line(RENEW_VALID));
        EXPECT_EQ(device_keys(), std::set<std::string>{id_in_service()});
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    At, renewal_pkcs11_killed,
    ::testing::Values(
        // keyreq -p takes its lock once the token's work is done.
        kill_point{"keyreq_with_its_object_made", "keyreq", "flock", 1, false},
        kill_point{"send_with_the_pending_key", "", "", 0, false},
        // devcred-renew's bounded token steps: the tidy at the start, the
        // pending key's read, the tidy after the switch.
        kill_point{"after_the_switch", "devcred-renew", "alarm", 3, true}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

} // namespace
