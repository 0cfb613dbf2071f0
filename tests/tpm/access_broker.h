// tpm2-abrmd, the TPM access broker in user space, for one test: on a D-Bus
// bus of its own (a dbus-daemon with a socket in a scratch directory), in
// front of a swtpm; both ended by their pids when the object goes, and
// killed with the test process, however that ends.  It keeps each client's
// objects out of the TPM between its commands, as a device's tpm2-abrmd
// does, so a client is not held to the TPM's few object slots.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"
#include "scratch.h"

// TPM2OPENSSL_TCTI for a broker on a bus of the session kind.
extern const char broker_tcti[];

// A D-Bus bus of the session kind, whose policy lets any client of the same
// user own a name, at an address in this object's own directory; a bus
// alone is one on which no broker runs.
class session_bus {
public:
    session_bus();
    ~session_bus();
    session_bus(const session_bus &) = delete;
    session_bus &operator=(const session_bus &) = delete;

    bool ok() const { return ok_; }
    const std::string &why_not() const { return why_not_; }
    // DBUS_SESSION_BUS_ADDRESS=..., for a client's environment.
    std::string address_env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
    void end();

private:
    scratch_dir dir_;
    std::string address_;
    running_program bus_;
    bool ok_ = false;
    std::string why_not_;
};

class access_broker {
public:
    // Starts the bus and the broker in front of the TPM that tpm_tcti names,
    // and waits until the broker answers; ok() tells whether it does.
    explicit access_broker(const std::string &tpm_tcti);
    ~access_broker();
    access_broker(const access_broker &) = delete;
    access_broker &operator=(const access_broker &) = delete;

    bool ok() const { return ok_; }
    const std::string &why_not() const { return why_not_; }
    // TPM2OPENSSL_TCTI=tabrmd:... and the bus's address, for a client's
    // environment.
    std::vector<std::string> provider_env() const;
    // Stops the broker (SIGSTOP): it stays on the bus but answers nothing,
    // as a broker that hangs.  It is ended, stopped or not, with the object.
    bool stop();

private:
    void end();

    session_bus bus_;
    running_program broker_;
    bool ok_ = false;
    std::string why_not_;
};
