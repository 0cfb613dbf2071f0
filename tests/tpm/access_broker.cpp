#include "access_broker.h"

#include <unistd.h>

#include <csignal>

namespace {

const char broker_tcti[] = "tabrmd:bus_type=session";

} // namespace

access_broker::access_broker(const std::string &tpm_tcti)
{
    std::string dbus = find_on_path("dbus-daemon"), broker = find_on_path("tpm2-abrmd"),
                probe = find_on_path("tpm2_getrandom");
    if (dbus.empty() || broker.empty() || probe.empty()) {
        why_not_ = "dbus-daemon, tpm2-abrmd or tpm2-tools missing (scripts/lib/setup.sh "
                   "installs them)";
        return;
    }
    run_options options;
    options.host_program = true;
    options.end_with_test = true;
    options.timeout_seconds = 3600; // ended by end(), well before
    // A bus of the session kind, whose policy lets any client of the same
    // user own a name, at an address in this object's own directory.
    bus_ = start_program(
        dbus, {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + (dir_ / "bus")},
        options);
    for (int i = 0; i < 500 && !file_exists(dir_ / "bus"); ++i)
        usleep(10000);
    options.env = provider_env();
    // --allow-root: the suite runs as root; a device runs it as user tss.
    broker_ = start_program(broker, {"--session", "--allow-root", "--tcti=" + tpm_tcti}, options);
    // Until the broker owns its name on the bus and passes a command on.
    run_options probing;
    probing.host_program = true;
    probing.timeout_seconds = 10;
    probing.env = {"TPM2TOOLS_TCTI=" + std::string(broker_tcti), provider_env()[1]};
    run_result r;
    for (int i = 0; i < 100 && !ok_; ++i) {
        char state = process_state(broker_.pid);
        if (state == 0 || state == 'Z')
            break;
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
    return {"TPM2OPENSSL_TCTI=" + std::string(broker_tcti),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "bus")};
}

void access_broker::end()
{
    for (running_program *p : {&broker_, &bus_}) {
        if (p->pid <= 0)
            continue;
        kill(p->pid, SIGKILL);
        finish_program(*p);
        *p = running_program{};
    }
}
