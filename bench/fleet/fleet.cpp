// fleet: the load a fleet of devices puts on its CA when their certificates,
// issued together, come due together.  Each device's daily runs take the
// decisions of devcred-renew's own schedule (renew/schedule.h: plan_run,
// spread_delay, after_request), nothing else: this program only supplies
// the clock, the draws, idstat's word and the CA's answers.
//
//   fleet [options]                the CA's load over the first renewal wave
//   fleet --trace I --epoch T ...  each run of device I, one line each
//
// Deterministic: every random number is a hash of the seed, the device and
// the day (splitmix64's finaliser), so one device's trace is the same
// whether the fleet around it is simulated or not.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

#include "schedule.h"

namespace {

const long long day = 86400;

struct options {
    long devices = 1000000;
    long lifetime_days = 365;
    long waves = 1; // renewal waves to simulate (lifetimes)
    long days = 0;  // the horizon; 0: waves * lifetime + 30
    schedule_settings settings;
    bool previous = false;       // the previous release: all at 00:00, asking at once
    long long outage_start = -1; // seconds from day 0's midnight
    double outage_hours = 0;
    double outage_at_peak = 0; // hours, centred on the busiest hour of the wave
    long capacity = 0;         // requests per minute the CA answers; 0: all
    long retry_after = 600;    // the Retry-After of its 429 above the capacity
    uint64_t seed = 1;
    long trace = -1;       // the device to trace
    long long epoch = 0;   // day 0's midnight, epoch seconds
    bool per_hour = false; // the first wave's requests hour by hour too
};

[[noreturn]] void usage()
{
    puts("usage: fleet [--devices N] [--lifetime DAYS] [--waves K] [--days D]\n"
         "             [--hours H] [--margin H] [--interval S] [--spread S] [--backoff-cap S]\n"
         "             [--previous] [--outage-start S --outage-hours H | --outage-at-peak H]\n"
         "             [--capacity K [--retry-after S]] [--seed X] [--trace I [--epoch T]]\n"
         "             [--per-hour]");
    exit(2);
}

long long number(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        usage();
    return n;
}

double fraction(const char *text)
{
    char *end = nullptr;
    double x = strtod(text, &end);
    if (end == text || *end != '\0' || x < 0)
        usage();
    return x;
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--previous" || name == "--per-hour") {
            (name == "--previous" ? o.previous : o.per_hour) = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char *value = argv[++i];
        if (name == "--devices")
            o.devices = static_cast<long>(number(value));
        else if (name == "--lifetime")
            o.lifetime_days = static_cast<long>(number(value));
        else if (name == "--waves")
            o.waves = static_cast<long>(number(value));
        else if (name == "--days")
            o.days = static_cast<long>(number(value));
        else if (name == "--hours")
            o.settings.hours = static_cast<long>(number(value));
        else if (name == "--margin")
            o.settings.margin = static_cast<long>(number(value));
        else if (name == "--interval")
            o.settings.interval = static_cast<long>(number(value));
        else if (name == "--spread")
            o.settings.spread = static_cast<long>(number(value));
        else if (name == "--backoff-cap")
            o.settings.backoff_cap = static_cast<long>(number(value));
        else if (name == "--outage-start")
            o.outage_start = number(value);
        else if (name == "--outage-hours")
            o.outage_hours = fraction(value);
        else if (name == "--outage-at-peak")
            o.outage_at_peak = fraction(value);
        else if (name == "--capacity")
            o.capacity = static_cast<long>(number(value));
        else if (name == "--retry-after")
            o.retry_after = static_cast<long>(number(value));
        else if (name == "--seed")
            o.seed = static_cast<uint64_t>(number(value));
        else if (name == "--trace")
            o.trace = static_cast<long>(number(value));
        else if (name == "--epoch")
            o.epoch = number(value);
        else
            usage();
    }
    if (o.devices < 1 || o.lifetime_days < 1 || o.waves < 1 || o.settings.hours < 0 ||
        o.trace >= o.devices || o.settings.interval < 60)
        usage();
    // The previous release: every device at 00:00, the CA asked at the first
    // run that sees RENEW.  A margin of all but one hour leaves a window that
    // ends within the run's interval of its start: the schedule asks at once.
    if (o.previous) {
        o.settings.spread = 3600;
        o.settings.margin = o.settings.hours > 0 ? o.settings.hours - 1 : 0;
    }
    if (o.days == 0)
        o.days = o.waves * o.lifetime_days + 30;
    return o;
}

// splitmix64's finaliser: a well-mixed 64-bit value of its input.
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t hash(uint64_t seed, uint64_t device, uint64_t what)
{
    return mix(mix(mix(seed) ^ device) ^ what);
}

// What the hashes are taken for: a run's draw is that of its day.
const uint64_t for_offset = 1ULL << 40;
const uint64_t for_first_run = (1ULL << 40) + 1;

// The run's draw (devcred-renew's getrandom value).
uint32_t draw_of(const options &o, long device, long run_day)
{
    return static_cast<uint32_t>(
        hash(o.seed, static_cast<uint64_t>(device), static_cast<uint64_t>(run_day)));
}

// The device's fixed time of day (the timer's RandomizedDelaySec=1d with
// FixedRandomDelay=yes), uniform in the day; 00:00 for the previous release.
long time_of_day(const options &o, long device)
{
    if (o.previous)
        return 0;
    return static_cast<long>(hash(o.seed, static_cast<uint64_t>(device), for_offset) %
                             static_cast<uint64_t>(day));
}

// Its first certificate's notBefore: the fleet's issued evenly over day 0.
long long first_not_before(const options &o, long device)
{
    return o.epoch + static_cast<long long>(device) * day / o.devices;
}

// idstat -c's word for a certificate, as inspect/cert_state.cpp says it
// (the whole hours left, truncated toward zero), with devcred-renew's own
// reading of RENEW (renew/devcred-renew.cpp, certificate_state): EXPIRED
// once the certificate is not valid now.
const char *word_at(long hours, long long not_before, long long not_after, long long now)
{
    long long hours_left = (not_after - now) / 3600;
    if (hours_left > hours)
        return "VALID";
    if (hours_left < 0)
        return "EXPIRED";
    return now >= not_before && now <= not_after ? "RENEW" : "EXPIRED";
}

// The SHA-256 of a device's certificate of a given generation, as
// renew.instant names it: any 64 hex digits unique to the certificate.
std::string fingerprint_of(const options &o, long device, unsigned generation)
{
    char text[65];
    snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64 "%016" PRIx64 "%016" PRIx64,
             hash(o.seed, static_cast<uint64_t>(device), 2ULL << 40 | generation),
             hash(o.seed, static_cast<uint64_t>(device), 3ULL << 40 | generation),
             hash(o.seed, static_cast<uint64_t>(device), 4ULL << 40 | generation),
             hash(o.seed, static_cast<uint64_t>(device), 5ULL << 40 | generation));
    return text;
}

// A device's state between runs, kept small: a million of them.
struct device {
    long long not_before; // the certificate in service; its end is a lifetime on
    long long instant;    // renew.instant's, for this certificate when kept
    long long next;       // renew.state's wait
    int32_t failures;     // renew.state's count
    int32_t offset;       // the time of day of its runs
    int32_t run_day;      // the day of its current (or next) run
    uint16_t generation;  // certificates issued to it so far
    uint8_t kept;         // renew.instant holds this certificate's instant
    uint8_t expired;      // a run saw its certificate EXPIRED
};

// An event: a device's run, or its request spread_delay() after the run.
struct event {
    long long time;
    uint32_t device;
    uint32_t is_request;
    bool operator>(const event &o) const
    {
        return time != o.time       ? time > o.time
               : device != o.device ? device > o.device
                                    : is_request > o.is_request;
    }
};

struct request {
    long long time;
    bool served; // neither failed (outage) nor answered 429
};

struct plan_counts {
    long long nothing = 0, waiting = 0, before_instant = 0, ask = 0;
};

struct simulation {
    options o;
    long long lifetime;
    long long horizon; // no run at or after this time
    long long outage_begin, outage_end;
    std::vector<device> devices;
    std::priority_queue<event, std::vector<event>, std::greater<event>> events;
    std::vector<std::vector<request>> waves; // by the generation renewed
    std::vector<int> served_in_minute;       // for the CA's capacity
    plan_counts plans;
};

long long run_time(const simulation &sim, const device &d, long run_day)
{
    return sim.o.epoch + static_cast<long long>(run_day) * day + d.offset;
}

long long floor_div(long long a, long long b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

const char *plan_name(run_plan plan)
{
    switch (plan) {
    case run_plan::nothing:
        return "nothing";
    case run_plan::waiting:
        return "waiting";
    case run_plan::before_instant:
        return "before_instant";
    case run_plan::ask:
        break;
    }
    return "ask";
}

const char *outcome_name(request_outcome outcome)
{
    switch (outcome) {
    case request_outcome::issued:
        return "issued";
    case request_outcome::not_yet:
        return "not_yet";
    case request_outcome::busy:
        return "busy";
    case request_outcome::failed:
        break;
    }
    return "failed";
}

// The schedule's state as devcred-renew reads it from its two files.
schedule_state state_of(const simulation &sim, long i, const std::string &fingerprint)
{
    const device &d = sim.devices[static_cast<size_t>(i)];
    schedule_state state;
    state.failures = d.failures;
    state.next = d.next;
    if (d.kept) {
        state.certificate = fingerprint;
        state.instant = d.instant;
    }
    return state;
}

void keep_state(simulation &sim, long i, const schedule_state &state)
{
    device &d = sim.devices[static_cast<size_t>(i)];
    d.failures = static_cast<int32_t>(state.failures);
    d.next = state.next;
    d.kept = !state.certificate.empty();
    d.instant = d.kept ? state.instant : 0;
}

// One run of the device: idstat's word, then plan_run() as devcred-renew
// runs it.  The line of a trace, unless the run asks (its request prints it).
run_plan run_once(simulation &sim, long i, long long now, bool print)
{
    device &d = sim.devices[static_cast<size_t>(i)];
    long long not_after = d.not_before + sim.lifetime;
    const char *word = word_at(sim.o.settings.hours, d.not_before, not_after, now);
    if (word[0] == 'E')
        d.expired = 1;
    uint32_t draw = draw_of(sim.o, i, d.run_day);
    renewal_window window = window_of(sim.o.settings, d.not_before, not_after);
    std::string fingerprint = fingerprint_of(sim.o, i, d.generation);
    schedule_state state = state_of(sim, i, fingerprint);
    run_plan plan = plan_run(sim.o.settings, word, fingerprint, window, now, draw, &state);
    keep_state(sim, i, state);
    if (print && plan != run_plan::ask)
        printf("run day=%d time=%lld draw=%u not_before=%lld not_after=%lld word=%s plan=%s "
               "instant=%lld next=%lld failures=%ld\n",
               d.run_day, now, draw, d.not_before, not_after, word, plan_name(plan), state.instant,
               state.next, state.failures);
    return plan;
}

// The first run from day `from` on whose certificate is not VALID: only
// those can ask.  VALID runs are skipped; the one before, traced, shows it.
void schedule_next_run(simulation &sim, long i, long from)
{
    device &d = sim.devices[static_cast<size_t>(i)];
    long long not_after = d.not_before + sim.lifetime;
    // VALID while now <= not_after - (hours + 1) hours.
    long long last_valid = not_after - (static_cast<long long>(sim.o.settings.hours) + 1) * 3600;
    long first = static_cast<long>(floor_div(last_valid - sim.o.epoch - d.offset, day)) + 1;
    first = first > from ? first : from;
    const char *word =
        word_at(sim.o.settings.hours, d.not_before, not_after, run_time(sim, d, first));
    const char *before =
        word_at(sim.o.settings.hours, d.not_before, not_after, run_time(sim, d, first - 1));
    if (strcmp(word, "VALID") == 0 || (first > from && strcmp(before, "VALID") != 0)) {
        printf("fleet: skipped a run that could ask (device %ld, day %ld)\n", i, first);
        exit(1);
    }
    if (i == sim.o.trace && first > from && run_time(sim, d, first - 1) < sim.horizon) {
        d.run_day = static_cast<int32_t>(first - 1);
        run_once(sim, i, run_time(sim, d, first - 1), true);
    }
    d.run_day = static_cast<int32_t>(first);
    if (run_time(sim, d, first) < sim.horizon)
        sim.events.push({run_time(sim, d, first), static_cast<uint32_t>(i), 0});
}

// The CA's answer to a request at that time: down during the outage, busy
// above its capacity in the minute, otherwise it issues.
request_outcome ca_answer(simulation &sim, long long at)
{
    if (at >= sim.outage_begin && at < sim.outage_end)
        return request_outcome::failed;
    if (sim.o.capacity <= 0)
        return request_outcome::issued;
    auto minute = static_cast<size_t>((at - sim.o.epoch) / 60);
    if (minute >= sim.served_in_minute.size())
        sim.served_in_minute.resize(minute + 1, 0);
    if (sim.served_in_minute[minute] >= sim.o.capacity)
        return request_outcome::busy;
    ++sim.served_in_minute[minute];
    return request_outcome::issued;
}

void on_run(simulation &sim, long i, long long now)
{
    device &d = sim.devices[static_cast<size_t>(i)];
    run_plan plan = run_once(sim, i, now, i == sim.o.trace);
    switch (plan) {
    case run_plan::nothing:
        ++sim.plans.nothing;
        break;
    case run_plan::waiting:
        ++sim.plans.waiting;
        break;
    case run_plan::before_instant:
        ++sim.plans.before_instant;
        break;
    case run_plan::ask:
        ++sim.plans.ask;
        sim.events.push({now + spread_delay(sim.o.settings.spread, draw_of(sim.o, i, d.run_day)),
                         static_cast<uint32_t>(i), 1});
        return;
    }
    schedule_next_run(sim, i, d.run_day + 1);
}

void on_request(simulation &sim, long i, long long at)
{
    device &d = sim.devices[static_cast<size_t>(i)];
    long long run_start = run_time(sim, d, d.run_day);
    uint32_t draw = draw_of(sim.o, i, d.run_day);
    request_outcome outcome = ca_answer(sim, at);
    if (d.generation >= sim.waves.size())
        sim.waves.resize(d.generation + 1u);
    sim.waves[d.generation].push_back({at, outcome == request_outcome::issued});
    schedule_state state = state_of(sim, i, fingerprint_of(sim.o, i, d.generation));
    after_request(sim.o.settings, outcome, run_start, sim.o.retry_after, draw, &state);
    keep_state(sim, i, state);
    if (i == sim.o.trace) {
        long long not_after = d.not_before + sim.lifetime;
        printf("run day=%d time=%lld draw=%u not_before=%lld not_after=%lld word=%s plan=ask "
               "request=%lld outcome=%s next=%lld failures=%ld\n",
               d.run_day, run_start, draw, d.not_before, not_after,
               word_at(sim.o.settings.hours, d.not_before, not_after, run_start), at,
               outcome_name(outcome), state.next, state.failures);
    }
    if (outcome == request_outcome::issued) {
        d.not_before = at;
        ++d.generation;
    }
    schedule_next_run(sim, i, d.run_day + 1);
}

void simulate(simulation &sim)
{
    const options &o = sim.o;
    sim.lifetime = o.lifetime_days * day;
    sim.horizon = o.epoch + o.days * day;
    sim.outage_begin = o.outage_start >= 0 ? o.epoch + o.outage_start : 0;
    sim.outage_end =
        o.outage_start >= 0 ? sim.outage_begin + static_cast<long long>(o.outage_hours * 3600) : 0;
    // Alone, a device's runs depend on nothing else; a CA with a capacity
    // makes them depend on each other.
    bool alone = o.trace >= 0 && o.capacity <= 0;
    long first = alone ? o.trace : 0;
    long end = alone ? o.trace + 1 : o.devices;
    sim.devices.assign(static_cast<size_t>(o.devices), device{});
    for (long i = first; i < end; ++i) {
        device &d = sim.devices[static_cast<size_t>(i)];
        d.not_before = first_not_before(o, i);
        d.offset = static_cast<int32_t>(time_of_day(o, i));
        schedule_next_run(sim, i, 0);
    }
    while (!sim.events.empty()) {
        event e = sim.events.top();
        sim.events.pop();
        if (e.is_request)
            on_request(sim, e.device, e.time);
        else
            on_run(sim, e.device, e.time);
    }
}

// The CA's load over a set of requests.
struct load {
    long long total = 0, served = 0;
    long peak_second = 0, peak_minute = 0;
    long long peak_minute_at = 0; // its first second
    long long busiest_hour_at = 0;
    long busiest_hour = 0; // its requests
    long wave_days = 0;    // the fewest days holding 99% of the requests
    long long in_wave_days = 0;
    long first_day = 0, last_day = 0;
};

// The largest count of requests sharing a calendar unit of `seconds`.
long peak_of(const std::vector<long long> &sorted, long long epoch, long long seconds,
             long long *at)
{
    long best = 0;
    for (size_t i = 0; i < sorted.size();) {
        long long unit = floor_div(sorted[i] - epoch, seconds);
        size_t j = i;
        while (j < sorted.size() && floor_div(sorted[j] - epoch, seconds) == unit)
            ++j;
        if (static_cast<long>(j - i) > best) {
            best = static_cast<long>(j - i);
            if (at)
                *at = epoch + unit * seconds;
        }
        i = j;
    }
    return best;
}

load load_of(const std::vector<request> &requests, long long epoch, long long from = LLONG_MIN)
{
    load l;
    std::vector<long long> times;
    for (const request &r : requests) {
        if (r.time < from)
            continue;
        times.push_back(r.time);
        l.served += r.served;
    }
    std::sort(times.begin(), times.end());
    l.total = static_cast<long long>(times.size());
    if (times.empty())
        return l;
    l.peak_second = peak_of(times, epoch, 1, nullptr);
    l.peak_minute = peak_of(times, epoch, 60, &l.peak_minute_at);
    l.busiest_hour = peak_of(times, epoch, 3600, &l.busiest_hour_at);
    l.first_day = static_cast<long>(floor_div(times.front() - epoch, day));
    l.last_day = static_cast<long>(floor_div(times.back() - epoch, day));
    std::vector<long long> per_day(static_cast<size_t>(l.last_day - l.first_day + 1), 0);
    for (long long t : times)
        ++per_day[static_cast<size_t>(floor_div(t - epoch, day) - l.first_day)];
    std::sort(per_day.begin(), per_day.end(), std::greater<long long>());
    for (long long n : per_day) {
        if (l.in_wave_days * 100 >= l.total * 99)
            break;
        l.in_wave_days += n;
        ++l.wave_days;
    }
    return l;
}

std::string when(long long at, long long epoch)
{
    long long days = floor_div(at - epoch, day);
    long long s = at - epoch - days * day;
    char text[64];
    snprintf(text, sizeof text, "day %lld %02lld:%02lld:%02lld", days, s / 3600, s / 60 % 60,
             s % 60);
    return text;
}

// A new device's first request: the timer's soon-trigger runs it a minute
// after it is enabled; without a certificate the schedule asks at once,
// after the spread's delay.  The worst over the fleet, in seconds.
long long first_request_worst(const options &o)
{
    long long worst = 0;
    for (long i = 0; i < o.devices; ++i) {
        uint32_t draw =
            static_cast<uint32_t>(hash(o.seed, static_cast<uint64_t>(i), for_first_run));
        schedule_state state;
        long long now = o.epoch + 60;
        if (plan_run(o.settings, "missing", "", renewal_window{0, 0}, now, draw, &state) !=
            run_plan::ask)
            return -1;
        long long at = 60 + spread_delay(o.settings.spread, draw);
        worst = at > worst ? at : worst;
    }
    return worst;
}

void print_settings(const simulation &sim)
{
    const options &o = sim.o;
    printf("fleet: %ld devices, certificates of %ld days issued evenly over day 0, %lld days "
           "simulated, seed %" PRIu64 "\n",
           o.devices, o.lifetime_days, static_cast<long long>(o.days), o.seed);
    printf("settings: RENEW_HOURS=%ld RENEW_MARGIN=%ld RENEW_INTERVAL=%ld RENEW_SPREAD=%ld "
           "RENEW_BACKOFF_CAP=%ld; runs %s\n",
           o.settings.hours, margin_hours(o.settings), o.settings.interval, o.settings.spread,
           o.settings.backoff_cap,
           o.previous ? "at 00:00 (the previous release)"
                      : "daily at each device's own time of day");
    if (sim.outage_end > sim.outage_begin)
        printf("scenario: the CA down from %s to %s\n", when(sim.outage_begin, o.epoch).c_str(),
               when(sim.outage_end, o.epoch).c_str());
    if (o.capacity > 0)
        printf("scenario: the CA answers 429 (Retry-After %ld) above %ld requests a minute\n",
               o.retry_after, o.capacity);
}

// The first wave's requests in each hour that has any: "hour DAY HH COUNT".
void print_per_hour(const simulation &sim)
{
    if (sim.waves.empty())
        return;
    std::vector<long long> hours;
    for (const request &r : sim.waves[0])
        hours.push_back(floor_div(r.time - sim.o.epoch, 3600));
    std::sort(hours.begin(), hours.end());
    for (size_t i = 0; i < hours.size();) {
        size_t j = i;
        while (j < hours.size() && hours[j] == hours[i])
            ++j;
        printf("hour %lld %02lld %zu\n", hours[i] / 24, hours[i] % 24, j - i);
        i = j;
    }
}

void report(const simulation &sim, double seconds)
{
    const options &o = sim.o;
    print_settings(sim);
    printf("runs that could ask: %lld (valid %lld, waiting %lld, before the instant %lld, "
           "asking %lld), in %.1f s\n",
           sim.plans.nothing + sim.plans.waiting + sim.plans.before_instant + sim.plans.ask,
           sim.plans.nothing, sim.plans.waiting, sim.plans.before_instant, sim.plans.ask, seconds);
    long long renewed = 0, expired = 0;
    for (const device &d : sim.devices) {
        renewed += d.generation > 0;
        expired += d.expired;
    }
    load first = sim.waves.empty() ? load{} : load_of(sim.waves[0], o.epoch);
    load after = sim.outage_end > sim.outage_begin && !sim.waves.empty()
                     ? load_of(sim.waves[0], o.epoch, sim.outage_end)
                     : load{};
    for (size_t w = 0; w < sim.waves.size(); ++w) {
        load l = w == 0 ? first : load_of(sim.waves[w], o.epoch);
        printf("wave %zu: %lld requests (%lld issued), peak second %ld, peak minute %ld (%s), "
               "busiest hour %ld (%s), 99%% of them in %ld days (days %ld-%ld), mean %.2f a "
               "second over those days\n",
               w + 1, l.total, l.served, l.peak_second, l.peak_minute,
               when(l.peak_minute_at, o.epoch).c_str(), l.busiest_hour,
               when(l.busiest_hour_at, o.epoch).c_str(), l.wave_days, l.first_day, l.last_day,
               l.wave_days ? static_cast<double>(l.in_wave_days) / (l.wave_days * day) : 0.0);
        printf("wave_result wave=%zu requests=%lld peak_second=%ld peak_minute=%ld "
               "wave_days=%ld first_day=%ld last_day=%ld\n",
               w + 1, l.total, l.peak_second, l.peak_minute, l.wave_days, l.first_day, l.last_day);
    }
    if (sim.outage_end > sim.outage_begin)
        printf("after the outage: %lld requests, peak second %ld, peak minute %ld (%s)\n",
               after.total, after.peak_second, after.peak_minute,
               when(after.peak_minute_at, o.epoch).c_str());
    long long worst = first_request_worst(o);
    printf("devices: %lld renewed, %lld not by day %ld, %lld ran on an expired certificate\n",
           renewed, o.devices - renewed, o.days, expired);
    printf("a new device's first request: at most %lld s after it is enabled (its run a "
           "minute after, then RENEW_SPREAD)\n",
           worst);
    printf("result requests=%lld issued=%lld peak_second=%ld peak_minute=%ld wave_days=%ld "
           "mean_per_second=%.3f after_peak_second=%ld after_peak_minute=%ld renewed=%lld "
           "expired=%lld first_request_s=%lld busiest_hour=%ld busiest_hour_at=%lld\n",
           first.total, first.served, first.peak_second, first.peak_minute, first.wave_days,
           first.wave_days ? static_cast<double>(first.in_wave_days) / (first.wave_days * day)
                           : 0.0,
           after.peak_second, after.peak_minute, renewed, expired, worst, first.busiest_hour,
           first.busiest_hour_at - o.epoch);
}

// The outage of the given hours centred on the busiest hour of the wave
// without it.
void place_outage_at_peak(options *o)
{
    simulation quiet;
    quiet.o = *o;
    quiet.o.outage_start = -1;
    quiet.o.trace = -1;
    simulate(quiet);
    if (quiet.waves.empty())
        return;
    load l = load_of(quiet.waves[0], o->epoch);
    o->outage_hours = o->outage_at_peak;
    o->outage_start =
        l.busiest_hour_at - o->epoch + 1800 - static_cast<long long>(o->outage_at_peak * 1800);
}

} // namespace

int main(int argc, char **argv)
{
    simulation sim;
    sim.o = parse(argc, argv);
    if (sim.o.outage_at_peak > 0)
        place_outage_at_peak(&sim.o);
    auto started = std::chrono::steady_clock::now();
    simulate(sim);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (sim.o.trace < 0 && sim.o.per_hour)
        print_per_hour(sim);
    if (sim.o.trace < 0)
        report(sim, took.count());
    return 0;
}
