// When a device asks its CA: the renewal instant of the certificate in
// service, the back-off after failures, and the CA's own "ask again later".
// Plain functions of the settings, the clock and a random draw, with no
// files and no clock of their own: devcred-renew runs them on its state
// files, and the fleet simulator (bench/fleet) runs the same functions for a
// million devices.
//
// A run takes one random draw (32 bits); each random choice of the run is
// made from it.
#pragma once

#include <cstdint>
#include <string>

struct schedule_settings {
    long hours = 720;         // RENEW_HOURS: the renewal window, before the end
    long margin = -1;         // RENEW_MARGIN: hours kept for retries; -1: hours / 4
    long interval = 86400;    // RENEW_INTERVAL: seconds between two runs
    long backoff_cap = 86400; // RENEW_BACKOFF_CAP: the longest wait, seconds
    long spread = 600;        // RENEW_SPREAD: the short delay before a request
};

// The margin in hours, with its default.
long margin_hours(const schedule_settings &s);

// What devcred-renew keeps between runs.  renew.state: the failures so far
// and the time before which the CA is not asked again (after failures, or
// as the CA asked).  renew.instant: the certificate in service (its SHA-256)
// and the instant from which its renewal is asked.
struct schedule_state {
    long failures = 0;
    long long next = 0; // 0: no wait
    std::string certificate;
    long long instant = 0;
};

// The files' texts, and their strict reading: anything but a whole line as
// written here (a torn, foreign or corrupt file) reads as nothing kept,
// which can only make a device ask sooner.
std::string backoff_text(const schedule_state &state);
void read_backoff_text(const std::string &text, schedule_state *state);
std::string instant_text(const schedule_state &state);
void read_instant_text(const std::string &text, schedule_state *state);

// The part of the renewal window in which the instant is drawn: from
// RENEW_HOURS before the end (never before the start) to the margin before
// the end.
struct renewal_window {
    long long first;
    long long last;
};
renewal_window window_of(const schedule_settings &s, long long not_before, long long not_after);

// Whether the run may ask the CA for a certificate in service that idstat
// calls RENEW, whose SHA-256 is fingerprint.  A certificate seen for the
// first time (or a kept instant that is not in its window) gets its instant,
// uniform in the window from now on; the CA is asked from it on, and at the
// last run before the window's end (now + interval past it), so that a
// window shorter than the runs' cadence still renews.  Returns false with
// the instant in state->instant to wait for.
bool renewal_due(const schedule_settings &s, const std::string &fingerprint,
                 const renewal_window &window, long long now, uint32_t draw, schedule_state *state);

// Whether the wait kept in state is over.  No wait lasts beyond the cap from
// now: one further off was set under a clock that ran ahead (a device booted
// without its time), and is over once the clock is right.
bool wait_is_over(const schedule_state &state, long cap, long long now);

// The seconds of the short delay before the request: 0 to spread.
long spread_delay(long spread, uint32_t draw);

// One more failure in the run that started at run_start.  The wait doubles
// with each failure from an hour up to the cap; a random part of up to half
// of it is taken off, so that devices that failed together come back apart;
// a wait of a run's interval or more becomes a whole number of runs, so
// that a cap of one interval never skips a run.
void count_failure(const schedule_settings &s, long long run_start, uint32_t draw,
                   schedule_state *state);

// The CA asked to be asked again after retry_after seconds (-1: it did not
// say; the first wait after a failure then), in the run that started at
// run_start: the next attempt after that time plus a random part of up to
// half of it, held to the cap; the failures so far stay as they are.
void ca_busy(const schedule_settings &s, long long run_start, long retry_after, uint32_t draw,
             schedule_state *state);

// A run's plan, from idstat's word for the certificate in service (VALID,
// RENEW, EXPIRED, INVALID, or "missing"), the state kept, the clock at the
// run's start and its draw.  The instant is drawn for RENEW only: a device
// without a certificate that serves asks at once.
enum class run_plan {
    nothing,        // VALID
    waiting,        // a wait kept in renew.state is not over
    before_instant, // RENEW, before the certificate's renewal instant
    ask,            // the CA is asked, after spread_delay()
};
run_plan plan_run(const schedule_settings &s, const std::string &word,
                  const std::string &fingerprint, const renewal_window &window, long long now,
                  uint32_t draw, schedule_state *state);

// What the request gave, and the state it leaves.
enum class request_outcome {
    issued,  // a new pair in service: nothing kept (its instant is drawn anew)
    not_yet, // the CA has the request: no change, the next run asks again
    busy,    // the CA asked to be asked again later: ca_busy()
    failed,  // unreachable, refused, or a certificate that failed a check
};
void after_request(const schedule_settings &s, request_outcome outcome, long long run_start,
                   long retry_after, uint32_t draw, schedule_state *state);
