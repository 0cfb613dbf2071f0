// A renewal whose pending key is in a TPM (RENEW_TPM=yes) against a real
// swtpm in states a device's TPM reaches: a bare TPM (no resource manager)
// whose object slots killed runs left taken, and a TPM that is gone.  The
// returned certificate's checks never reach the TPM: a TPM fault is named as
// one, never as a certificate that does not chain to the CA, and the TSS
// libraries write nothing to standard error.
#include <cstdio>
#include <string>

#include "keyreq_lines.h"
#include "renewal_fixture.h"
#include "software_tpm.h"

namespace {

// The TSS's text of a return code in an expected line (expect_line's "*"):
// it differs between the TSS's releases.
const std::string tss = "*";

// keyreq's line from its format, without its newline, as devcred-renew
// quotes it.
std::string keyreq_says(const char *format, const std::string &a,
                        const std::string &b = std::string())
{
    char text[1024];
    if (b.empty())
        snprintf(text, sizeof text, format, a.c_str());
    else
        snprintf(text, sizeof text, format, a.c_str(), b.c_str());
    std::string said = text;
    return said.substr(0, said.find('\n'));
}

// The line of a run for which no key could be made.
std::string no_key(const std::string &why)
{
    return line(RENEW_KEY_FAILED, "missing", why.c_str());
}

// More objects than any TPM has room for.
const int all_slots = 64;

struct tpm_state {
    const char *label;
    bool pending_first; // the pending pair made in the TPM before the state is reached
    int slots_held;     // objects left loaded in the bare TPM (all_slots: until it has no room)
    bool gone;          // swtpm ended before the run
    // OPENSSL_CONF at the file the docs give the device's TLS client, as a
    // device that sets it for every program would have it.
    bool client_cnf;
    int status;
    std::string (*line)(const std::string &tcti);
    bool hangs = false; // swtpm stopped (SIGSTOP): it keeps its connections, answers nothing
};

void PrintTo(const tpm_state &c, std::ostream *os)
{
    *os << c.label;
}

std::string renewed(const std::string &)
{
    return line(RENEW_DONE, "missing");
}

std::string out_of_object_memory(const std::string &)
{
    return no_key(keyreq_says(KEYREQ_TPM_OBJECT_MEMORY, tss));
}

const int hung_bound = 10;

std::string tpm_hung(const std::string &)
{
    char text[256];
    snprintf(text, sizeof text, RENEW_TPM_HUNG, "missing", static_cast<long>(hung_bound));
    return text;
}

std::string no_answer(const std::string &tcti)
{
    return no_key(keyreq_says(KEYREQ_TPM_NO_ANSWER, tcti, tss));
}

class renewal_tpm : public renewal, public ::testing::WithParamInterface<tpm_state> {};

TEST_P(renewal_tpm, names_the_tpm_and_never_the_ca)
{
    const tpm_state &c = GetParam();
    std::string why_not;
    if (!libcrypto_has_providers(&why_not))
        GTEST_SKIP() << why_not;
    software_tpm tpm;
    ASSERT_TRUE(tpm.ok()) << tpm.why_not();
    run_options with_tpm;
    with_tpm.env = {tpm.provider_env()};
    if (c.client_cnf) {
        std::string cnf = client_cnf_of(tpm, &why_not);
        ASSERT_NE(cnf, "") << why_not;
        with_tpm.env.push_back("OPENSSL_CONF=" + cnf);
    }
    // keyreq -t behind the emulator takes seconds per TPM call.
    const int bound = 120;
    const std::string tpm_yes = "RENEW_TPM=yes\n";
    if (c.pending_first) {
        settings(send_to_nobody(), 720, bound, tpm_yes);
        run_result down = renew(with_tpm);
        ASSERT_EQ(down.status, RENEW_UNREACHABLE) << down.out;
        ASSERT_EQ(contents(dir + "/pending/drav-private.key").rfind("-----BEGIN TSS2", 0), 0u);
    }
    if (c.slots_held) {
        int held = tpm.hold_transient(c.slots_held, work.path(), &why_not);
        ASSERT_NE(held, -1) << why_not;
        if (c.slots_held == all_slots)
            ASSERT_GE(held, 1) << "the TPM had no room before the test took any";
        else
            ASSERT_EQ(held, c.slots_held) << "the TPM had no room for the objects held";
    }
    if (c.gone)
        tpm.end();
    // A hung TPM is waited on for the bound alone; a short one keeps the
    // test short.
    settings("", 720, c.hangs ? hung_bound : bound, tpm_yes);
    if (c.hangs) {
        ASSERT_TRUE(tpm.stop());
    }

    run_result r = renew(with_tpm);
    expect_line(r.out, c.line(tpm.tcti()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find("does not chain"), std::string::npos) << r.out;
    if (r.status != c.status)
        return;
    if (c.status == RENEW_SWITCHED) {
        expect_tpm_pair_in_service(with_tpm);
    } else {
        EXPECT_TRUE(in_service().empty());
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    States, renewal_tpm,
    ::testing::Values(
        // Room for the pending key's read, and the CA's signature checked in
        // software: the TPM's last slot is not needed.
        tpm_state{"one_slot_held", true, 1, false, false, RENEW_SWITCHED, renewed},
        tpm_state{"one_slot_held_client_cnf", true, 1, false, true, RENEW_SWITCHED, renewed},
        // No room to read the pending key: keyreq -t makes a new one, and
        // says why it cannot.
        tpm_state{"slots_full", true, all_slots, false, false, RENEW_NO_KEY, out_of_object_memory},
        tpm_state{"gone", false, 0, true, false, RENEW_NO_KEY, no_answer},
        tpm_state{"gone_after_pending", true, 0, true, false, RENEW_NO_KEY, no_answer},
        // The pending key's read waits on a TPM that answers nothing: the
        // run ends at its bound, and lets go of the directory's lock.
        tpm_state{"hung_after_pending", true, 0, false, false, RENEW_LOCAL, tpm_hung, true}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

} // namespace
