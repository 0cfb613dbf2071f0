// keyreq -t whatever openssl.cnf says and whatever the TPM does: a pair made
// under every configuration, and each failure of the TPM or of the route to
// it through tpm2-abrmd (wherever in the run it comes) one line naming it,
// status 255, nothing on standard error and both files as they were.  One
// swtpm per case.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "access_broker.h"
#include "request_files.h"
#include "run_program.h"
#include "scratch.h"
#include "software_tpm.h"
#include "tpm_files.h"
#include "tpm_key.h"

namespace {

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";

class KeyreqTpmFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why_not;
        if (!libcrypto_has_providers(&why_not))
            GTEST_SKIP() << why_not;
        ASSERT_TRUE(tpm.ok()) << tpm.why_not();
        with_tpm.env = {tpm.provider_env()};
        with_tpm.timeout_seconds = 120;
    }

    run_result keyreq_t(const std::string &dir, const std::string &subject,
                        const run_options &options)
    {
        return run_program(KEYREQ_PATH, {"-t", dir, subject, "pw"}, options);
    }

    // Runs tpm2-tools' name with args against the test's TPM.
    void tools(const std::string &name, const std::vector<std::string> &args)
    {
        std::string path = find_on_path(name);
        ASSERT_FALSE(path.empty()) << "tpm2-tools missing (scripts/lib/setup.sh installs it)";
        run_result r = run_program(path, args, tpm.tools_options());
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    }

    software_tpm tpm;
    run_options with_tpm;
};

// --- whatever openssl.cnf says ---------------------------------------------

struct config_case {
    const char *label;
    std::string text;           // the file OPENSSL_CONF names, written by the test
    const char *file = nullptr; // or the one it names, as the docs ship it
};

void PrintTo(const config_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqTpmConfig : public KeyreqTpmFaults,
                        public ::testing::WithParamInterface<config_case> {};

TEST_P(KeyreqTpmConfig, MakesItsPairWhateverTheConfigurationSays)
{
    const config_case &c = GetParam();
    scratch_dir dir, conf_dir;
    ASSERT_EQ(keyreq_t(dir.path(), "CN=earlier.example", with_tpm).status, 0);
    std::string conf = c.file ? c.file : "";
    if (!c.file) {
        conf = conf_dir / "openssl.cnf";
        write_file(conf, c.text);
    }
    run_options options = with_tpm;
    options.env.push_back("OPENSSL_CONF=" + conf);

    run_result r = keyreq_t(dir.path(), "CN=dev.example", options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, keyreq_line(KEYREQ_PASSWORD_LENGTH, 2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{req_name, key_name}));
    std::string why_not;
    EXPECT_TRUE(tpm_key_signs_for_request(dir / key_name, dir / req_name, tpm.tcti(), &why_not))
        << why_not;
    request_info req = read_request(dir / req_name, dir / key_name);
    EXPECT_TRUE(req.verifies);
    EXPECT_EQ(req.alt_dns_names, std::vector<std::string>{"dev.example"});
}

const char providers_start[] = "openssl_conf = openssl_init\n"
                               "[openssl_init]\n"
                               "providers = provider_sect\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, KeyreqTpmConfig,
    ::testing::Values(
        config_case{"documented_client_file", "", TPM_CLIENT_CNF},
        config_case{"documented_client_file_1_1", "", TPM_CLIENT_CNF_1_1},
        // A system file that keeps everything out of the TPM.
        config_case{"not_tpm2_by_default",
                    "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp\n"
                    "[evp]\ndefault_properties = ?provider!=tpm2\n"},
        // One that loads tpm2 alone, without the default provider.
        config_case{"tpm2_alone", std::string(providers_start) +
                                  "[provider_sect]\ntpm2 = tpm2_sect\n[tpm2_sect]\nactivate = 1\n"},
        // One that names a provider that does not exist.
        config_case{"missing_provider", std::string(providers_start) +
                                        "[provider_sect]\nnone = none_sect\n"
                                        "[none_sect]\nactivate = 1\n"},
        config_case{"broken", "openssl_conf = openssl_init\n[openssl_init\nproviders = \n"}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// --- every failure of the TPM ------------------------------------------------

enum class fault {
    no_device,            // a device TCTI at a path where there is none
    nothing_listening,    // a TCP TPM that nobody serves
    owner_password,       // the owner hierarchy has a password
    lockout,              // dictionary-attack lockout after wrong authorisations
    slots_taken,          // a bare TPM with two of its three object slots held
    gone_after_key,       // the TPM ends once the key is made
    stopped_before_key,   // the TPM answers nothing from the start
    stopped_at_signature, // the TPM stops answering once the key is made
    stopped_at_release,   // the TPM stops answering once the request is signed
    no_bus,               // tpm2-abrmd's TCTI with no D-Bus bus at its address
    no_broker,            // a bus on which no tpm2-abrmd runs
    broker_stopped        // a tpm2-abrmd that answers nothing from the start
};

// Where a run is held while its TPM is ended or stopped: before the
// signature, or after it, before the TPM is let go; nullptr for none.
const char *hold_point(fault what)
{
    switch (what) {
    case fault::gone_after_key:
    case fault::stopped_at_signature:
        return "X509_REQ_sign";
    case fault::stopped_at_release:
        return "i2d_X509_REQ";
    default:
        return nullptr;
    }
}

// The step (first, second, ...) whose bound the test cuts short, for the
// TPM that stops or ends in it; 0 for none.  A stopped broker is waited out
// at the full bound: its TCTI's own D-Bus timeouts, well within the bound,
// must not end the step first.
int cut_bound(fault what)
{
    switch (what) {
    case fault::stopped_before_key:
        return 1;
    case fault::gone_after_key:
    case fault::stopped_at_signature:
        return 2;
    case fault::stopped_at_release:
        return 3;
    default:
        return 0;
    }
}

// The line expected, with tss standing for the TSS's text of the code.
const std::string tss = "\x01";
using line_of = std::function<std::string(const std::string &tcti, const std::string &scratch)>;

struct fault_case {
    const char *label;
    fault what;
    line_of line;
};

void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqTpmFault : public KeyreqTpmFaults, public ::testing::WithParamInterface<fault_case> {};

TEST_P(KeyreqTpmFault, PrintsItsLineAndLeavesTheFiles)
{
    const fault_case &c = GetParam();
    scratch_dir dir, scratch, hold;
    ASSERT_EQ(keyreq_t(dir.path(), "CN=earlier.example", with_tpm).status, 0);
    const std::vector<std::string> before = snapshot(dir.path());

    run_options options = with_tpm;
    std::string tcti = tpm.tcti();
    const char *hold_func = hold_point(c.what);
    const bool held = hold_func != nullptr;
    if (cut_bound(c.what)) {
        options.preload = FAULT_SHIM_PATH;
        options.env.insert(options.env.end(),
                           {"ALARM_SECONDS=3", "ALARM_NTH=" + std::to_string(cut_bound(c.what))});
        if (held)
            options.env.insert(options.env.end(),
                               {std::string("HOLD_FUNC=") + hold_func, "HOLD_DIR=" + hold.path()});
    }
    std::unique_ptr<session_bus> bus_alone;
    std::unique_ptr<access_broker> broker;
    switch (c.what) {
    case fault::no_device:
        tcti = "device:" + scratch / "tpmrm0";
        options.env = {"TPM2OPENSSL_TCTI=" + tcti};
        break;
    case fault::nothing_listening: {
        int port = free_port_pair();
        ASSERT_NE(port, 0);
        tcti = "swtpm:host=127.0.0.1,port=" + std::to_string(port);
        options.env = {"TPM2OPENSSL_TCTI=" + tcti};
        break;
    }
    case fault::owner_password:
        tools("tpm2_changeauth", {"-c", "owner", "owner-secret"});
        break;
    case fault::lockout:
        // Two failures lock the TPM out for ten minutes; the third is refused.
        tools("tpm2_dictionarylockout", {"-s", "-n", "2", "-t", "600", "-l", "600"});
        tools("tpm2_nvdefine",
              {"0x1500016", "-C", "o", "-s", "8", "-a", "authread|authwrite", "-p", "right"});
        for (int i = 0; i < 3; ++i)
            run_program(find_on_path("tpm2_nvread"),
                        {"0x1500016", "-C", "0x1500016", "-P", "wrong"}, tpm.tools_options());
        break;
    case fault::slots_taken:
        // A bare TPM keeps the primary keys that tpm2-tools made loaded.
        tools("tpm2_createprimary", {"-C", "o", "-G", "ecc", "-c", scratch / "one.ctx"});
        tools("tpm2_createprimary", {"-C", "o", "-G", "ecc", "-c", scratch / "two.ctx"});
        break;
    case fault::stopped_before_key:
        ASSERT_TRUE(tpm.stop());
        break;
    case fault::gone_after_key:
    case fault::stopped_at_signature:
    case fault::stopped_at_release:
        break;
    case fault::no_bus:
        tcti = broker_tcti;
        options.env = {"TPM2OPENSSL_TCTI=" + tcti,
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "bus")};
        break;
    case fault::no_broker:
        bus_alone = std::make_unique<session_bus>();
        ASSERT_TRUE(bus_alone->ok()) << bus_alone->why_not();
        tcti = broker_tcti;
        options.env = {"TPM2OPENSSL_TCTI=" + tcti, bus_alone->address_env()};
        break;
    case fault::broker_stopped:
        broker = std::make_unique<access_broker>(tpm.tcti());
        ASSERT_TRUE(broker->ok()) << broker->why_not();
        ASSERT_TRUE(broker->stop());
        tcti = broker_tcti;
        options.env = broker->provider_env();
        options.timeout_seconds = tpm_step_seconds + 60;
        break;
    }

    running_program run =
        start_program(KEYREQ_PATH, {"-t", dir.path(), "CN=dev.example", "pw"}, options);
    if (held) {
        for (int i = 0; i < 6000 && !file_exists(hold / "held") && process_state(run.pid) != 'Z';
             ++i)
            usleep(10000);
        ASSERT_TRUE(file_exists(hold / "held")) << "the run did not reach " << hold_func;
        if (c.what == fault::gone_after_key)
            tpm.end();
        else
            ASSERT_TRUE(tpm.stop());
        write_file(hold / "release", "");
    }
    run_result r = finish_program(run);

    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(dir.path()), before);
    // The password's line comes before the signature; the TPM's line last.
    std::string out = r.out;
    const std::string password_line = keyreq_line(KEYREQ_PASSWORD_LENGTH, 2);
    if (held) {
        EXPECT_EQ(out.rfind(password_line, 0), 0u) << out;
    }
    if (out.rfind(password_line, 0) == 0)
        out.erase(0, password_line.size());
    const std::string expected = c.line(tcti, scratch.path());
    const size_t marker = expected.find(tss);
    if (marker == std::string::npos) {
        EXPECT_EQ(out, expected);
    } else {
        // The TSS's text differs between its releases: some text, one line.
        const std::string head = expected.substr(0, marker), tail = expected.substr(marker + 1);
        ASSERT_GT(out.size(), head.size() + tail.size()) << out;
        EXPECT_EQ(out.substr(0, head.size()), head) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
    // No code as a bare number, in decimal or hexadecimal.
    std::string words = out;
    size_t at = words.find(tcti);
    if (at != std::string::npos)
        words.erase(at, tcti.size());
    EXPECT_FALSE(std::regex_search(words, std::regex("0x|[0-9]{4,}"))) << out;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, KeyreqTpmFault,
    ::testing::Values(
        fault_case{"no_device", fault::no_device,
                   [](const std::string &, const std::string &scratch) {
                       return keyreq_line(KEYREQ_TPM_NO_DEVICE, (scratch + "/tpmrm0").c_str(),
                                          strerror(ENOENT), tss.c_str()); }},
        fault_case{"nothing_listening", fault::nothing_listening,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_NO_ANSWER, tcti.c_str(), tss.c_str()); }},
        fault_case{"owner_password", fault::owner_password,
                   [](const std::string &, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_OWNER_AUTH, tss.c_str()); }},
        fault_case{"lockout", fault::lockout,
                   [](const std::string &, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_LOCKOUT, tss.c_str()); }},
        fault_case{"slots_taken", fault::slots_taken,
                   [](const std::string &, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_OBJECT_MEMORY, tss.c_str()); }},
        fault_case{"gone_after_key", fault::gone_after_key,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_NO_ANSWER, tcti.c_str(), tss.c_str()); }},
        fault_case{"stopped_before_key", fault::stopped_before_key,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_TIMED_OUT, tcti.c_str(),
                                          static_cast<int>(tpm_step_seconds)); }},
        fault_case{"stopped_at_signature", fault::stopped_at_signature,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_TIMED_OUT, tcti.c_str(),
                                          static_cast<int>(tpm_step_seconds)); }},
        fault_case{"stopped_at_release", fault::stopped_at_release,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_TIMED_OUT, tcti.c_str(),
                                          static_cast<int>(tpm_step_seconds)); }},
        fault_case{"no_bus", fault::no_bus,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_NO_BUS, tcti.c_str(), tss.c_str()); }},
        fault_case{"no_broker", fault::no_broker,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_NO_BROKER, tcti.c_str(), tss.c_str()); }},
        fault_case{"broker_stopped", fault::broker_stopped,
                   [](const std::string &tcti, const std::string &) {
                       return keyreq_line(KEYREQ_TPM_TIMED_OUT, tcti.c_str(),
                                          static_cast<int>(tpm_step_seconds)); }}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

// A caller that sets TSS2_LOG gets the TSS libraries' log on standard error,
// kept from it only while a step runs; the line is the same.
TEST_F(KeyreqTpmFaults, TheLogACallerAsksForStillComes)
{
    scratch_dir dir, scratch;
    run_options options;
    options.env = {"TPM2OPENSSL_TCTI=" + std::string(broker_tcti), "TSS2_LOG=all+ERROR",
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "bus")};
    run_result r = keyreq_t(dir.path(), "CN=dev.example", options);
    EXPECT_EQ(r.status, 255) << r.out;
    const std::string empty_reason = keyreq_line(KEYREQ_TPM_NO_BUS, broker_tcti, "");
    const std::string start = empty_reason.substr(0, empty_reason.size() - 2); // up to "("
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_NE(r.err.find("ERROR:tcti:"), std::string::npos) << r.err;
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

} // namespace
