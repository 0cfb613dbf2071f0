/*
 * Runs a swtpm process on two neighbouring TCP ports and points tpm2-tools and openssl at it. The
 * constructor tries port pairs until one start succeeds, and only then sets port_, which ok()
 * reads and tcti() turns into the address that the later runs are given. The helpers that load,
 * flush or query run as separate programs and judge the outcome by exit status or printed text.
 */
#include "software_tpm.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <openssl/opensslv.h>

#include "ports.h"

// Decided when compiled, from the OpenSSL headers; *why_not is written only when the answer is
// false.
bool libcrypto_has_providers(std::string *why_not)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    (void)why_not;
    return true;
#else
    *why_not = "libcrypto 1.1 has no providers, so no tpm2 provider exists for it";
    return false;
#endif
}

software_tpm::software_tpm()
{
    if (find_on_path("swtpm").empty()) {
        why_not_ = "swtpm is not on PATH (scripts/lib/setup.sh installs it)";
        return;
    }
    // Another process may take the ports between the look and swtpm's bind:
    // then swtpm ends, and another pair is tried.
    for (int attempt = 0; attempt < 5 && !port_; ++attempt) {
        int port = free_port_pair();
        // An attempt that finds no free pair counts too. A failed start may leave its reason in
        // why_not_ even if a later one succeeds, so ok() decides, not an empty why_not_.
        if (port && start(port))
            port_ = port;
    }
    if (!port_ && why_not_.empty())
        why_not_ = "swtpm did not start";
}

software_tpm::~software_tpm()
{
    end();
}

std::string software_tpm::tcti() const
{
    return "swtpm:host=127.0.0.1,port=" + std::to_string(port_);
}

bool software_tpm::start(int port)
{
    run_options options;
    options.host_program = true;
    options.end_with_test = true;
    options.timeout_seconds = 3600; // ended by end(), well before
    std::string ports = std::to_string(port);
    swtpm_ = start_program(
        find_on_path("swtpm"),
        {"socket", "--tpm2", "--server", "type=tcp,bindaddr=127.0.0.1,port=" + ports, "--ctrl",
         "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port + 1), "--tpmstate",
         "dir=" + state_.path(), "--flags", "not-need-init,startup-clear"},
        options);
    for (int i = 0; i < 500; ++i) {
        // Looked at before the port: if swtpm has ended, whoever took the port could answer in its
        // place. An ended child stays a zombie ('Z') until end() collects it.
        char state = process_state(swtpm_.pid);
        if (state == 0 || state == 'Z')
            break;
        if (accepts_connections(port + 1))
            return true;
        usleep(10000);
    }
    end();
    return false;
}

void software_tpm::end()
{
    // kill() with 0 or a negative pid would signal a whole group. The reset below makes a second
    // call, such as the destructor's after end(), do nothing.
    if (swtpm_.pid <= 0)
        return;
    // The state is the test's alone and is thrown away: no need to let swtpm
    // save it.
    kill(swtpm_.pid, SIGKILL);
    run_result r = finish_program(swtpm_);
    // While start() runs, port_ is still 0, so a failed start is recorded here; the first reason
    // is kept.
    if (!ok() && why_not_.empty())
        why_not_ = "swtpm did not start: " + r.err;
    swtpm_ = running_program{};
}

bool software_tpm::stop()
{
    return swtpm_.pid > 0 && kill(swtpm_.pid, SIGSTOP) == 0;
}

bool software_tpm::resume()
{
    return swtpm_.pid > 0 && kill(swtpm_.pid, SIGCONT) == 0;
}

run_options software_tpm::tools_options() const
{
    run_options options;
    options.host_program = true;
    options.env = {"TPM2TOOLS_TCTI=" + tcti()};
    return options;
}

bool software_tpm::flush_transient(std::string *why_not)
{
    std::string flush = find_on_path("tpm2_flushcontext");
    if (flush.empty()) {
        *why_not = "tpm2-tools missing (scripts/lib/setup.sh installs it)";
        return false;
    }
    for (const char *what : {"--transient-object", "--loaded-session"}) {
        run_result r = run_program(flush, {what}, tools_options());
        if (r.status != 0) {
            *why_not = "tpm2_flushcontext " + std::string(what) + " failed: " + r.err;
            return false;
        }
    }
    return true;
}

int software_tpm::hold_transient(int count, const std::string &folder, std::string *why_not)
{
    std::string create = find_on_path("tpm2_createprimary");
    if (create.empty()) {
        *why_not = "tpm2-tools missing (scripts/lib/setup.sh installs it)";
        return -1;
    }
    // With room for three and count 5, runs 0 to 2 succeed, the fourth reports 0x902 and 3 is
    // returned.
    for (int held = 0; held < count; ++held) {
        std::string context = folder + "/held-" + std::to_string(held) + ".ctx";
        run_result r =
            run_program(create, {"-C", "o", "-G", "ecc", "-c", context}, tools_options());
        // TPM_RC_OBJECT_MEMORY: every slot is taken.
        if (r.status != 0 && r.err.find("0x902") != std::string::npos)
            return held;
        if (r.status != 0) {
            *why_not = "tpm2_createprimary failed: " + r.err;
            return -1;
        }
    }
    return count;
}

int software_tpm::provider_version(std::string *text) const
{
    run_options options;
    options.host_program = true;
    options.env = {provider_env()};
    options.timeout_seconds = 60;
    run_result r =
        run_program(find_on_path("openssl"), {"list", "-providers", "-provider", "tpm2"}, options);
    std::string::size_type at = r.out.find("version: ");
    int major = 0, minor = 0;
    // The 9 skips "version: ". "1.1.1" gives 1 * 100 + 1 = 101; a text without two numbers gives
    // 0.
    if (at == std::string::npos || sscanf(r.out.c_str() + at + 9, "%d.%d", &major, &minor) != 2) {
        *text = r.out + r.err;
        return 0;
    }
    *text = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
    return major * 100 + minor;
}
