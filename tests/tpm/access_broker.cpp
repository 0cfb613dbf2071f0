/*
 * Runs a private D-Bus session bus and a TPM access broker on it as child processes. Each
 * constructor starts its program and polls until it is usable; when a program is missing or does
 * not come up, ok_ stays false and why_not_ holds the reason. The bus must be up first, because
 * the broker finds it through the address in its environment.
 */
#include "access_broker.h"

#include <unistd.h>

#include <csignal>

const char broker_tcti[] = "tabrmd:bus_type=session";

namespace {

void end_program(running_program *p)
{
    // pid is -1 before a start and after the reset below, so a second end() does nothing. kill()
    // with -1 would signal every process it may reach.
    if (p->pid <= 0)
        return;
    // SIGKILL also ends a broker that stop() has suspended.
    kill(p->pid, SIGKILL);
    finish_program(*p);
    *p = running_program{};
}

} // namespace

// address_ is built from dir_, so the class must declare dir_ first.
session_bus::session_bus() : address_("unix:path=" + (dir_ / "bus"))
{
    std::string dbus = find_on_path("dbus-daemon");
    if (dbus.empty()) {
        why_not_ = "dbus-daemon missing (scripts/lib/setup.sh installs it)";
        return;
    }
    run_options options;
    options.host_program = true;
    options.end_with_test = true;
    options.timeout_seconds = 3600; // ended by end(), well before
    bus_ = start_program(dbus, {"--session", "--nofork", "--nopidfile", "--address=" + address_},
                         options);
    // Waits up to about 5 s (500 tries, 10 ms apart), less if the daemon exits.
    for (int i = 0; i < 500 && !ok_; ++i) {
        char state = process_state(bus_.pid);
        if (state == 0 || state == 'Z')
            break;
        ok_ = file_exists(dir_ / "bus");
        if (!ok_)
            usleep(10000);
    }
    if (!ok_) {
        end();
        why_not_ = "dbus-daemon did not make its socket";
    }
}

session_bus::~session_bus()
{
    end();
}

void session_bus::end()
{
    end_program(&bus_);
}

access_broker::access_broker(const std::string &tpm_tcti)
{
    std::string broker = find_on_path("tpm2-abrmd"), probe = find_on_path("tpm2_getrandom");
    if (broker.empty() || probe.empty()) {
        why_not_ = "tpm2-abrmd or tpm2-tools missing (scripts/lib/setup.sh installs them)";
        return;
    }
    if (!bus_.ok()) {
        why_not_ = bus_.why_not();
        return;
    }
    run_options options;
    options.host_program = true;
    options.end_with_test = true;
    options.timeout_seconds = 3600; // ended by end(), well before
    options.env = provider_env();
    // --allow-root: the suite runs as root; a device runs it as user tss.
    broker_ = start_program(broker, {"--session", "--allow-root", "--tcti=" + tpm_tcti}, options);
    // Until the broker owns its name on the bus and passes a command on.
    run_options probing;
    probing.host_program = true;
    probing.timeout_seconds = 10;
    probing.env = {"TPM2TOOLS_TCTI=" + std::string(broker_tcti), bus_.address_env()};
    run_result r;
    for (int i = 0; i < 100 && !ok_; ++i) {
        char state = process_state(broker_.pid);
        if (state == 0 || state == 'Z')
            break;
        // A full round trip through bus, broker and TPM; a running process alone would not show
        // that the broker answers.
        r = run_program(probe, {"--hex", "4"}, probing);
        ok_ = r.status == 0;
        if (!ok_)
            usleep(50000);
    }
    if (!ok_) {
        end();
        why_not_ = "tpm2-abrmd did not answer: " + r.err;
    }
}

access_broker::~access_broker()
{
    end();
}

std::vector<std::string> access_broker::provider_env() const
{
    return {"TPM2OPENSSL_TCTI=" + std::string(broker_tcti), bus_.address_env()};
}

bool access_broker::stop()
{
    // A suspended broker still exists but answers nothing until it is continued; true means only
    // that the signal was sent.
    return broker_.pid > 0 && kill(broker_.pid, SIGSTOP) == 0;
}

void access_broker::end()
{
    // The broker goes first, while its bus is still there.
    end_program(&broker_);
    bus_.end();
}
