// The scheduler. A preemption is a switch away from a run that could have
// gone on; everything else is a free choice. Where calls take time, the
// clock decides who wakes: a sleeper whose wake has passed goes before the
// busy run's next call, and anything else there is a preemption.
//
// What it keeps true: the options at a point are a function of the
// schedule's state alone, in the same order every time, so that a path of
// choices replays the same run; cheaper options come first.
#include "scheduler.h"

#include "invariants.h"
#include "processes.h"
#include "scenarios.h"
#include "shares.h"
#include "stamps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace explorer {

namespace {

// How much of the file system's tick is left when a scenario with one starts.
constexpr std::int64_t TICK_LEFT_AT_START = 50 * NANOSECONDS / 1000;
// A run left awake at its point while the clock moves on by more than the
// mark's wait is held as long as a long pause would hold it (see `paused`).
constexpr std::int64_t HELD_TOO_LONG = 500 * MILLISECOND;
// A choice drawn at random: a preemption about once in PREEMPTION_ODDS
// choices while the bound allows, so that the K preemptions of a drawn
// schedule fall anywhere in the runs; a free choice half the time.
constexpr unsigned PREEMPTION_ODDS = 60;

bool enabled(const Run& r, int thread) {
    if (thread < r.s.run_count) return r.procs[thread].state == State::at_point;
    if (thread == editor_thread(r.s)) return r.editor.steps_done < editor_steps(r.s.editor);
    return r.s.kill_first && !r.killed && r.procs[0].state == State::at_point;
}

// Whether the next call of `thread` could see or change what the editor's
// step does: one about the edited file, by name or descriptor, or about the
// directory's entries. The editor's step commutes with any other call, so it
// is tried only before these, and wherever no process could go on.
bool touches_edited_file(const Run& r, int thread) {
    if (thread >= r.s.run_count) return true;
    const Process& p = r.procs[thread];
    const Point& call = p.pending;
    std::string edited = data_name(1);
    if (std::strstr(call.name, edited.c_str()) || std::strstr(call.name2, edited.c_str()))
        return true;
    if (std::strcmp(call.call, "getdents64") == 0 || std::strncmp(call.call, "rename", 6) == 0)
        return true;
    if (call.name[0] == '\0' && call.fd >= 0) {
        char link[64], target[512];
        std::snprintf(link, sizeof link, "/proc/%d/fd/%d", p.pid, call.fd);
        ssize_t length = readlink(link, target, sizeof target - 1);
        target[length < 0 ? 0 : length] = '\0';
        return std::strstr(target, edited.c_str()) != nullptr;
    }
    // A name under a descriptor's directory ("/proc/self/fd/9"): looked at.
    return std::strncmp(call.name, "/proc/", 6) == 0;
}

// Whether preemptions are tried before the next call of `thread` (-1: a
// switch where no process could go on).
bool preemptible(const Run& r, int thread) {
    if (r.o.preempt_at.empty() || thread < 0 || thread >= r.s.run_count) return true;
    std::string list = "," + r.o.preempt_at + ",";
    return list.find(std::string(",") + r.procs[thread].pending.call + ",") != std::string::npos;
}

// The sleeping process that wakes first, or -1.
int first_to_wake(const Run& r) {
    int first = -1;
    for (int t = 0; t < r.s.run_count; ++t)
        if (r.procs[t].state == State::at_point && r.procs[t].pending.sleep_ns >= 0 &&
            (first < 0 || r.procs[t].wake_ns < r.procs[first].wake_ns))
            first = t;
    return first;
}

// True when every run that can go is asleep. The editor works at a pace of
// its own: whether a sleeper wakes before its next step or after is a free
// choice either way.
bool no_one_awake_but_sleepers(const Run& r) {
    for (int t = 0; t < r.s.run_count; ++t)
        if (r.procs[t].state == State::at_point && r.procs[t].pending.sleep_ns < 0) return false;
    return true;
}

// Whether `thread` could go on by itself now: switching away from it then
// is a preemption. A process about to sleep has given way.
bool could_go_on(const Run& r, int thread) {
    if (thread < 0 || !enabled(r, thread) || thread == kill_thread(r.s)) return false;
    if (thread < r.s.run_count) return r.procs[thread].pending.sleep_ns < 0;
    return true;
}

void note_held(Run& r, int going) {
    for (int t = 0; t < r.s.run_count; ++t) {
        bool held = t != going && could_go_on(r, t);
        if (!held)
            r.held_since[t] = -1;
        else if (r.held_since[t] < 0)
            r.held_since[t] = r.now;
        else if (r.now - r.held_since[t] > HELD_TOO_LONG)
            r.paused = true;
    }
}

// The options after `current` went last, cheapest first.
std::vector<Option> options_at(const Run& r, int current) {
    const Scenario& s = r.s;
    std::vector<Option> options;
    bool busy = could_go_on(r, current);
    // Where calls take time, a sleeper whose wake the clock has passed goes
    // before the next call of a busy run, as the system wakes it.
    int due = s.call_ns > 0 && busy ? first_to_wake(r) : -1;
    if (due >= 0 && (due == current || r.procs[due].wake_ns > r.now)) due = -1;
    if (due >= 0)
        options.push_back({due, 0});
    else if (busy)
        options.push_back({current, 0});
    // Where nobody can go on, the clock moves to the first wake: waking a
    // later sleeper first, or any sleeper while another could go on, is a
    // preemption (its sleep ended before the other's next call).
    int first_awake = first_to_wake(r);
    for (int t = 0; t <= kill_thread(s); ++t) {
        if ((t == current && busy && due < 0) || t == due || !enabled(r, t)) continue;
        bool sleeping = t < s.run_count && r.procs[t].pending.sleep_ns >= 0;
        // Where calls take time, a sleeper whose wake has passed while
        // another run is awake wakes after that run's next call, as due.
        bool woken = sleeping && r.procs[t].wake_ns <= r.now &&
                     (s.call_ns == 0 || no_one_awake_but_sleepers(r));
        bool free_choice =
            !busy && t != kill_thread(s) &&
            (!sleeping || woken || (t == first_awake && no_one_awake_but_sleepers(r)));
        if (t == editor_thread(s) && busy && !touches_edited_file(r, current)) continue;
        if (free_choice) {
            options.push_back({t, 0});
        } else if (preemptible(r, busy ? current : -1)) {
            options.push_back({t, 1});
            if (t != kill_thread(s)) options.push_back({t | PAUSED, 1});
        }
    }
    std::stable_sort(options.begin(), options.end(),
                     [](const Option& a, const Option& b) { return a.cost < b.cost; });
    return options;
}

std::size_t drawn_option(const std::vector<Option>& options, int preemptions, int bound,
                         std::mt19937* draw, std::size_t first) {
    std::vector<std::size_t> free_ones, preempting;
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].cost == 0)
            free_ones.push_back(i);
        else if (preemptions + options[i].cost <= bound)
            preempting.push_back(i);
    if (!preempting.empty() && (*draw)() % PREEMPTION_ODDS == 0)
        return preempting[(*draw)() % preempting.size()];
    if (free_ones.size() > 1 && (*draw)() % 2 == 0) return free_ones[(*draw)() % free_ones.size()];
    return first;
}

// The option the path takes at `step`: an index into `options`, or one past
// them where the path names no option of this point.
std::size_t chosen_option(const Options& o, const Path& path, const std::vector<Option>& options,
                          int step, std::size_t choices_made, int preemptions) {
    std::size_t chosen = 0;
    if (static_cast<std::size_t>(step) < path.forced.size()) {
        while (chosen < options.size() &&
               options[chosen].thread != path.forced[static_cast<std::size_t>(step)])
            ++chosen;
        return chosen;
    }
    if (options.size() > 1 && choices_made < path.prefix.size()) return path.prefix[choices_made];
    while (chosen < options.size() && preemptions + options[chosen].cost > o.bound)
        ++chosen;
    // Past a replayed schedule that spent more than the bound: its free choices.
    if (chosen == options.size()) chosen = 0;
    if (path.draw) chosen = drawn_option(options, preemptions, o.bound, path.draw, chosen);
    return chosen;
}

// The schedule's directory made and its runs started at their first
// points; false, with the verdict, where that could not be done.
bool start_schedule(Run& r, Outcome* outcome) {
    if (!setup_directory(r)) {
        outcome->verdict = "  the scenario's directory could not be made\n";
        return false;
    }
    if (on_share(r.o)) {
        forget_client_caches();
        let_server_clock_tick();
    }
    struct timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    std::int64_t base = real.tv_sec * NANOSECONDS + real.tv_nsec;
    if (r.s.tick_ns) {
        // The runs start late in a tick, the same for every schedule, so that
        // a few of the tool's pauses take the clock into the next one.
        base += 2 * r.s.tick_ns - base % r.s.tick_ns - TICK_LEFT_AT_START;
        r.x.stamps->count = 0;
        stamp_new_files(r);
    }
    for (int i = 0; i < r.s.run_count; ++i)
        if (!start_process(r, i, base)) {
            outcome->verdict = "  a run could not be started\n";
            end_processes(r);
            return false;
        }
    return true;
}

// Why the path cannot go on at `step`: its option `chosen` is not among
// the `open` ones there.
std::string lost_track(const Path& path, int step, std::size_t chosen, std::size_t open) {
    if (static_cast<std::size_t>(step) < path.forced.size())
        return "the schedule to replay names a process that cannot go at step " +
               std::to_string(step);
    return "the schedule taken from an earlier one takes option " + std::to_string(chosen + 1) +
           " at step " + std::to_string(step) + ", where there are " + std::to_string(open) +
           ": the tool took another path than in that schedule";
}

// Steps along the path until nobody can go; "" or why it stopped early (a
// path it cannot follow: outcome->lost_track).
std::string follow(Run& r, const Path& path, Outcome* outcome) {
    int current = -1, preemptions = 0;
    for (int step = 0;; ++step) {
        std::vector<Option> options = options_at(r, current);
        if (options.empty()) return "";
        if (step >= STEP_LIMIT)
            return "  more than " + std::to_string(STEP_LIMIT) + " points: a hang\n";
        std::size_t chosen =
            chosen_option(r.o, path, options, step, outcome->choices.size(), preemptions);
        if (chosen >= options.size()) {
            outcome->lost_track = lost_track(path, step, chosen, options.size());
            return "";
        }
        if (options.size() > 1) outcome->choices.push_back({options, chosen, preemptions});
        preemptions += options[chosen].cost;
        note_held(r, options[chosen].thread & ~PAUSED);
        current = options[chosen].thread & ~PAUSED;
        outcome->threads.push_back(options[chosen].thread);
        go(r, options[chosen].thread);
    }
}

} // namespace

Outcome run_schedule(Explorer& x, const Scenario& s, const std::vector<Forms>& forms,
                     const Path& path, bool trace) {
    Run r{.o = x.o,
          .x = x,
          .s = s,
          .forms = forms,
          .dir = next_directory(x),
          .out = x.o.scratch + "/out",
          .trace = trace};
    r.editor.kind = s.editor;
    Outcome outcome;
    if (!start_schedule(r, &outcome)) return outcome;
    std::string stop = follow(r, path, &outcome);
    end_processes(r);
    outcome.trace = r.lines;
    if (!outcome.lost_track.empty()) return outcome;
    outcome.verdict = stop + check(r, &outcome);
    if (stop.empty()) outcome.verdict += a_later_run_converts_what_the_server_holds(r);
    return outcome;
}

bool next_prefix(const Options& o, const Outcome& done, std::vector<std::size_t>* prefix) {
    for (std::size_t depth = done.choices.size(); depth-- > 0;) {
        const ChoicePoint& c = done.choices[depth];
        for (std::size_t next = c.chosen + 1; next < c.options.size(); ++next)
            if (c.preemptions_before + c.options[next].cost <= o.bound) {
                prefix->clear();
                for (std::size_t i = 0; i < depth; ++i)
                    prefix->push_back(done.choices[i].chosen);
                prefix->push_back(next);
                return true;
            }
    }
    return false;
}

} // namespace explorer
