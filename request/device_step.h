// The steps in which keyreq waits for the device that holds the key (a TPM,
// a PKCS#11 token), and the one way every failure of keyreq ends the run:
// its line on standard output, status 255.
#pragma once

// How this run's device steps go, as its route (-t or -p) sets them once,
// before the first step.
struct step_rules {
    unsigned seconds = 0; // the bound on each step
    // Standard error during a step goes to a file in memory, which
    // step_said() reads, rather than to /dev/null.
    bool keep_said = false;
    // What was said there is copied to the real standard error as each
    // step ends, also when the bound ends the process.
    bool echo_said = false;
    // A failure's line cancels the running step's bound; otherwise the
    // bound still covers whatever the process does on its way out.
    bool bound_ends_at_failure = false;
};

// Sets the rules, and the line a step prints when its bound is reached
// (made now, so that the SIGALRM handler only writes it); the handler then
// ends the process with status 255.
void prepare_device_steps(const step_rules &rules, const char *timed_out_format, ...)
    __attribute__((format(printf, 2, 3)));

// Prints the failure's line and ends the process with status 255.  Standard
// error is back first, and a step's bound reached after the line prints
// nothing more.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What the libraries have written to standard error in this step, as far
// as the buffer holds it; "" when it is not kept.
const char *step_said();

// Forgets what the step's libraries have said so far, before a new attempt.
void forget_step_said();

// One step that waits for the device: bounded by SIGALRM, and with standard
// error kept from the libraries below keyreq, which write there whatever
// they are told; keyreq's line says what failed.  What is printed before the
// step goes out first.  Every such step comes before anything on disk
// changes, so that ending there leaves both files as they were.
struct device_step {
    device_step();
    ~device_step();
    device_step(const device_step &) = delete;
    device_step &operator=(const device_step &) = delete;
};
