#include "schedule.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The first wait after a failure; each further failure doubles it, up to
// the cap.
const long long first_backoff = 3600;

// A number from 0 to n, both included, scaled from the draw: 0 and the
// largest draw give the two ends.  The product is taken in two halves of n,
// each of which fits in 64 bits with the draw.
long long scaled(uint32_t draw, long long n)
{
    if (n <= 0)
        return 0;
    auto wide = static_cast<uint64_t>(n) + 1;
    uint64_t high = static_cast<uint64_t>(draw) * (wide >> 32);
    uint64_t low = (static_cast<uint64_t>(draw) * (wide & 0xffffffffU)) >> 32;
    uint64_t sum = high + low;
    return static_cast<long long>(sum);
}

// Reads one whole number of digits alone from text at *at, up to high.
bool read_count(const std::string &text, size_t *at, long long high, long long *value)
{
    size_t end = text.find_first_not_of("0123456789", *at);
    end = end == std::string::npos ? text.size() : end;
    if (end == *at || end - *at > 19)
        return false;
    errno = 0;
    long long n = strtoll(text.c_str() + *at, nullptr, 10);
    if (errno != 0 || n > high)
        return false;
    *value = n;
    *at = end;
    return true;
}

// Reads "NAME=" at *at.
bool read_name(const std::string &text, size_t *at, const char *name)
{
    std::string want = name;
    if (text.compare(*at, want.size(), want) != 0)
        return false;
    *at += want.size();
    return true;
}

bool read_line_end(const std::string &text, size_t at)
{
    return text.size() == at + 1 && text[at] == '\n';
}

bool hex_digest(const std::string &text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The time a wait of `wait` seconds from run_start ends, less a random part
// of up to half of it.  A wait of half an interval or more ends half an
// interval before the run it falls nearest to (at least the next one), so
// that a run that starts a little early for the timer's own accuracy is not
// skipped.
long long jittered_end(long long run_start, long long wait, long long interval, uint32_t draw)
{
    long long jittered = wait - scaled(draw, wait / 2);
    if (interval <= 0 || jittered < interval / 2)
        return run_start + jittered;
    long long runs = (jittered + interval / 2) / interval;
    return run_start + (runs > 1 ? runs : 1) * interval - interval / 2;
}

} // namespace

long margin_hours(const schedule_settings &s)
{
    return s.margin >= 0 ? s.margin : s.hours / 4;
}

std::string backoff_text(const schedule_state &state)
{
    char text[64];
    snprintf(text, sizeof text, "failures=%ld next=%lld\n", state.failures, state.next);
    return text;
}

void read_backoff_text(const std::string &text, schedule_state *state)
{
    long long count = 0;
    long long when = 0;
    size_t at = 0;
    bool whole = read_name(text, &at, "failures=") && read_count(text, &at, INT_MAX, &count) &&
                 read_name(text, &at, " next=") && read_count(text, &at, LLONG_MAX, &when) &&
                 read_line_end(text, at);
    state->failures = whole ? static_cast<long>(count) : 0;
    state->next = whole ? when : 0;
}

std::string instant_text(const schedule_state &state)
{
    return "certificate=" + state.certificate + " instant=" + std::to_string(state.instant) + "\n";
}

void read_instant_text(const std::string &text, schedule_state *state)
{
    long long when = 0;
    size_t at = 0;
    bool whole = read_name(text, &at, "certificate=") && text.size() >= at + 64 &&
                 hex_digest(text.substr(at, 64)) && read_name(text, &(at += 64), " instant=") &&
                 read_count(text, &at, LLONG_MAX, &when) && read_line_end(text, at);
    state->certificate = whole ? text.substr(12, 64) : "";
    state->instant = whole ? when : 0;
}

renewal_window window_of(const schedule_settings &s, long long not_before, long long not_after)
{
    long long first = not_after - static_cast<long long>(s.hours) * 3600;
    long long last = not_after - static_cast<long long>(margin_hours(s)) * 3600;
    first = first > not_before ? first : not_before;
    return {first, last > first ? last : first};
}

bool renewal_due(const schedule_settings &s, const std::string &fingerprint,
                 const renewal_window &window, long long now, uint32_t draw, schedule_state *state)
{
    bool kept = state->certificate == fingerprint && state->instant >= window.first &&
                state->instant <= window.last;
    if (!kept) {
        long long from = now > window.first ? now : window.first;
        state->certificate = fingerprint;
        state->instant = from >= window.last ? from : from + scaled(draw, window.last - from);
    }
    return now >= state->instant || now + s.interval > window.last;
}

bool wait_is_over(const schedule_state &state, long cap, long long now)
{
    return now >= state.next || state.next - now > cap;
}

long spread_delay(long spread, uint32_t draw)
{
    if (spread <= 0)
        return 0;
    return static_cast<long>(draw % (static_cast<unsigned long>(spread) + 1));
}

void count_failure(const schedule_settings &s, long long run_start, uint32_t draw,
                   schedule_state *state)
{
    state->failures = state->failures < INT_MAX ? state->failures + 1 : state->failures;
    long long wait = first_backoff;
    for (long i = 1; i < state->failures && wait < s.backoff_cap; ++i)
        wait *= 2;
    if (wait > s.backoff_cap)
        wait = s.backoff_cap;
    state->next = jittered_end(run_start, wait, s.interval, draw);
}

void ca_busy(const schedule_settings &s, long long run_start, long retry_after, uint32_t draw,
             schedule_state *state)
{
    long long wait = retry_after >= 0 ? retry_after : first_backoff;
    wait += scaled(draw, wait / 2);
    if (wait > s.backoff_cap)
        wait = s.backoff_cap;
    // A wait of half an interval or more: until the first run at or after
    // its end, less half an interval for the timer's accuracy.
    if (s.interval > 0 && wait >= s.interval / 2) {
        long long runs = (wait + s.interval - 1) / s.interval;
        long long aligned = (runs > 1 ? runs : 1) * s.interval - s.interval / 2;
        wait = aligned < s.backoff_cap ? aligned : s.backoff_cap;
    }
    state->next = run_start + wait;
}

run_plan plan_run(const schedule_settings &s, const std::string &word,
                  const std::string &fingerprint, const renewal_window &window, long long now,
                  uint32_t draw, schedule_state *state)
{
    if (word == "VALID")
        return run_plan::nothing;
    if (!wait_is_over(*state, s.backoff_cap, now))
        return run_plan::waiting;
    if (word == "RENEW" && !renewal_due(s, fingerprint, window, now, draw, state))
        return run_plan::before_instant;
    return run_plan::ask;
}

void after_request(const schedule_settings &s, request_outcome outcome, long long run_start,
                   long retry_after, uint32_t draw, schedule_state *state)
{
    switch (outcome) {
    case request_outcome::issued:
        *state = schedule_state{};
        break;
    case request_outcome::not_yet:
        break;
    case request_outcome::busy:
        ca_busy(s, run_start, retry_after, draw, state);
        break;
    case request_outcome::failed:
        count_failure(s, run_start, draw, state);
        break;
    }
}
