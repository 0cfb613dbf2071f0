#include "device_step.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

unsigned step_seconds = 0;
bool keep_said = false;
bool bound_ends_at_failure = false;
volatile sig_atomic_t echo_said = 0; // read by the signal handler too

// The line for a step that got no answer in time, made before the step so
// that the signal handler only writes it.  Once a failure's own line is out,
// the handler writes nothing: the process is already ending.
char timed_out_line[512];
size_t timed_out_length = 0;
volatile sig_atomic_t line_printed = 0;

// Standard error as it was before the step, and the file in memory that
// takes its place when the rules keep what is said.  Standard error comes
// back as the step ends or a line is printed: everything else the process
// writes there, a sanitizer's report at exit among it, goes out as always.
int saved_stderr = -1;
int said_fd = -1;

void quiet_stderr()
{
    fflush(stderr);
    saved_stderr = dup(STDERR_FILENO);
    if (saved_stderr < 0)
        return;
    said_fd = keep_said ? memfd_create("keyreq-said", MFD_CLOEXEC) : -1;
    int target = said_fd >= 0 ? said_fd : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0 || dup2(target, STDERR_FILENO) < 0) {
        close(saved_stderr);
        saved_stderr = -1;
    }
    if (target >= 0 && target != said_fd)
        close(target);
}

// Copies what the libraries said in this step to the real standard error;
// safe in a signal handler.
void echo_what_was_said()
{
    static char text[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t length = pread(said_fd, text, sizeof text, offset);
        if (length <= 0 || write(saved_stderr, text, size_t(length)) != length)
            return;
        offset += length;
    }
}

void restore_stderr()
{
    if (saved_stderr < 0)
        return;
    fflush(stderr);
    if (echo_said && said_fd >= 0)
        echo_what_was_said();
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    saved_stderr = -1;
    if (said_fd >= 0)
        close(said_fd);
    said_fd = -1;
}

extern "C" void on_step_timeout(int /*signal*/)
{
    if (!line_printed) {
        ssize_t written = write(STDOUT_FILENO, timed_out_line, timed_out_length);
        (void)written; // nothing more can be done about a lost line
    }
    if (echo_said && saved_stderr >= 0 && said_fd >= 0)
        echo_what_was_said();
    _exit(255);
}

} // namespace

void prepare_device_steps(const step_rules &rules, const char *timed_out_format, ...)
{
    step_seconds = rules.seconds;
    keep_said = rules.keep_said;
    echo_said = rules.echo_said;
    bound_ends_at_failure = rules.bound_ends_at_failure;

    va_list args;
    va_start(args, timed_out_format);
    int length = vsnprintf(timed_out_line, sizeof timed_out_line, timed_out_format, args);
    va_end(args);
    timed_out_length = length < 0 ? 0 : std::min(sizeof timed_out_line - 1, size_t(length));
    struct sigaction action {};
    action.sa_handler = on_step_timeout;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

void fail(const char *format, ...)
{
    if (bound_ends_at_failure)
        alarm(0);
    restore_stderr();
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
    line_printed = 1;
    exit(-1);
}

const char *step_said()
{
    static char text[4096];
    ssize_t length = said_fd >= 0 ? pread(said_fd, text, sizeof text - 1, 0) : -1;
    text[length > 0 ? length : 0] = '\0';
    return text;
}

void forget_step_said()
{
    // Standard error shares the file's offset, which goes back to its start.
    if (said_fd >= 0 && (ftruncate(said_fd, 0) != 0 || lseek(said_fd, 0, SEEK_SET) != 0))
        restore_stderr(); // a text that cannot be told apart is no use
}

device_step::device_step()
{
    fflush(stdout);
    quiet_stderr();
    alarm(step_seconds);
}

device_step::~device_step()
{
    alarm(0);
    restore_stderr();
}
