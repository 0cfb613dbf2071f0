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

private:
    void end();

    scratch_dir dir_;
    running_program bus_, broker_;
    bool ok_ = false;
    std::string why_not_;
};
