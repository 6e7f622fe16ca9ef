// The schedule explorer: runs the real tool, two or three processes at once
// in one small directory, under the preload library of tests/schedule_points.cpp,
// which stops each process before every call that touches shared state. At
// each point the explorer picks the process that goes next, so a schedule is
// a list of choices, and replaying it gives the same run. Depth first, it
// runs every schedule with at most K preemptions (a switch away from a
// process that could have gone on), each from scratch, and checks after
// each one that no data file was lost, mixed or swapped, that no edit made
// meanwhile was lost, that nothing was left behind, and that each run's
// listing and status tell what it did (invariants.cpp).
//
// What it keeps true: a schedule is printed as the list of processes that
// went at each point (run lengths: "A12 B3 A40"), which --replay runs again
// step for step; every process it starts is ended before the next schedule.
// Exit status: 0 when every schedule held, 1 when one broke the invariant,
// 2 for a wrong command line, 3 when the explorer lost track of a schedule
// (the tool took another path than when the schedule was found, so that
// the schedule names an option a point does not have): the explorer's own
// failure, never a broken schedule, whatever else it found.
#include "explore.h"
#include "forms.h"
#include "replay.h"
#include "scenarios.h"
#include "scheduler.h"
#include "shares.h"
#include "stamps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace explorer {

namespace {

// What one scenario's search came to.
struct Search {
    std::map<std::string, long> outcomes; // by summary, "BROKEN " before a broken one's
    long schedules = 0, broken = 0;
    std::size_t longest = 0; // points
    bool complete = true;
    const char* stopped = "";
    bool lost_track = false; // the search stopped at a schedule it could not follow
};

double seconds_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Every schedule within the bound, depth first, or o.random ones drawn.
void search(Explorer& x, const Scenario& s, const std::vector<Forms>& forms, Search* found) {
    const Options& o = x.o;
    auto started = std::chrono::steady_clock::now();
    std::vector<std::size_t> prefix;
    std::mt19937 draw(o.seed);
    for (;;) {
        Outcome outcome =
            run_schedule(x, s, forms, {{}, prefix, o.random ? &draw : nullptr}, on_share(o));
        if (!outcome.lost_track.empty()) {
            report_lost_track(s, outcome);
            found->lost_track = true;
            break;
        }
        ++found->schedules;
        found->longest = std::max(found->longest, outcome.threads.size());
        ++found->outcomes[outcome.verdict.empty() ? outcome.summary : "BROKEN " + outcome.summary];
        if (!outcome.verdict.empty()) {
            if (found->broken == 0) report(x, s, forms, outcome);
            ++found->broken;
            if (o.stop_at_first) break;
        }
        if (o.random > 0) {
            if (found->schedules >= o.random) break;
            found->complete = false;
            continue;
        }
        if (!next_prefix(o, outcome, &prefix)) break;
        bool out_of_time = o.time_limit > 0 && seconds_since(started) >= o.time_limit;
        if ((o.limit > 0 && found->schedules >= o.limit) || out_of_time) {
            found->complete = false;
            found->stopped = out_of_time ? " (time limit)" : " (first)";
            break;
        }
    }
}

// What the search of a scenario came to, after the schedules it ran.
std::string verdict_of(const Search& found) {
    if (found.lost_track) return "LOST TRACK";
    return found.broken ? "BROKEN: " + std::to_string(found.broken) : "ok";
}

// Explores one scenario; its status.
int explore(Explorer& x, const Scenario& s) {
    const Options& o = x.o;
    std::vector<Forms> forms = forms_of(x, s);
    if (!o.replay.empty()) return replay(x, s, forms);
    auto started = std::chrono::steady_clock::now();
    Search found;
    search(x, s, forms, &found);
    std::printf("%-28s K=%d  %6ld schedules%s  %3zu outcomes  %5zu points  %7.1f s  %s\n", s.name,
                o.bound, found.schedules,
                found.complete ? ""
                : o.random     ? " (random)"
                               : found.stopped,
                found.outcomes.size(), found.longest, seconds_since(started),
                verdict_of(found).c_str());
    if (o.verbose)
        for (const auto& [summary, count] : found.outcomes)
            std::printf("    %6ld  %s\n", count, summary.c_str());
    std::fflush(stdout);
    if (found.lost_track) return LOST_TRACK;
    return found.broken ? BROKEN : HELD;
}

bool selected(const Options& o, const Scenario& s) {
    if (s.run_count > o.max_runs) return false;
    std::string name = std::string(",") + s.name + ",";
    if (("," + o.except + ",").find(name) != std::string::npos) return false;
    if (o.only.empty()) return !s.afterwards || on_share(o);
    return ("," + o.only + ",").find(name) != std::string::npos;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: explore --tool PATH --preload PATH [--bound K] [--scenario A,B]\n"
        "               [--except A,B]\n"
        "               [--limit N] [--max-runs N] [--fault NAME] [--scratch DIR]\n"
        "               [--stop-at-first] [--preempt-at CALL,CALL] [--replay 'A12 B3 ...']\n"
        "               [--time-limit SECONDS] [--any-leftover-removable]\n"
        "               [--through DIR_A,DIR_B] [--editor-through DIR]\n"
        "               [--verbose] [--list]\n");
    return USAGE;
}

// The options that take a text; false for any other.
bool text_option(Options* o, const std::string& arg, const std::string& value) {
    std::string* field = arg == "--tool"             ? &o->tool
                         : arg == "--preload"        ? &o->preload
                         : arg == "--scenario"       ? &o->only
                         : arg == "--except"         ? &o->except
                         : arg == "--fault"          ? &o->fault
                         : arg == "--scratch"        ? &o->scratch
                         : arg == "--replay"         ? &o->replay
                         : arg == "--preempt-at"     ? &o->preempt_at
                         : arg == "--through"        ? &o->through
                         : arg == "--editor-through" ? &o->editor_through
                                                     : nullptr;
    if (field) *field = value;
    return field != nullptr;
}

// The options that take a number; false for any other.
bool number_option(Options* o, const std::string& arg, const std::string& value) {
    if (arg == "--bound")
        o->bound = std::atoi(value.c_str());
    else if (arg == "--limit")
        o->limit = std::atol(value.c_str());
    else if (arg == "--max-runs")
        o->max_runs = std::atoi(value.c_str());
    else if (arg == "--random")
        o->random = std::atol(value.c_str());
    else if (arg == "--seed")
        o->seed = static_cast<unsigned>(std::atol(value.c_str()));
    else if (arg == "--time-limit")
        o->time_limit = std::atof(value.c_str());
    else
        return false;
    return true;
}

bool flag_option(Options* o, const std::string& arg) {
    bool* field = arg == "--stop-at-first"            ? &o->stop_at_first
                  : arg == "--any-leftover-removable" ? &o->any_leftover_removable
                  : arg == "--verbose"                ? &o->verbose
                                                      : nullptr;
    if (field) *field = true;
    return field != nullptr;
}

// The command line into `o`; false on a word that is no option. An option
// given last without its value gets "".
bool parse_options(int argc, char** argv, Options* o, bool* list) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--list") {
            *list = true;
            return true;
        }
        if (flag_option(o, arg)) continue;
        // The value is taken only by an option that has one, as it was.
        std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (!text_option(o, arg, value) && !number_option(o, arg, value)) return false;
        if (i + 1 < argc) ++i;
    }
    return true;
}

// The runs start in the scenario's directory: the paths must not be relative.
bool make_absolute(std::string* path) {
    char* absolute = realpath(path->c_str(), nullptr);
    if (!absolute) {
        std::fprintf(stderr, "explore: %s: %s\n", path->c_str(), std::strerror(errno));
        return false;
    }
    *path = absolute;
    std::free(absolute);
    return true;
}

} // namespace

} // namespace explorer

int main(int argc, char** argv) {
    using namespace explorer;
    Options o;
    bool list = false;
    if (!parse_options(argc, argv, &o, &list)) return usage();
    if (list) {
        for (const Scenario& s : scenarios())
            std::printf("%s\n", s.name);
        return 0;
    }
    if (o.tool.empty() || o.preload.empty()) return usage();
    if (!make_absolute(&o.tool) || !make_absolute(&o.preload)) return USAGE;
    mkdir(o.scratch.c_str(), 0755);
    Explorer x{.o = o};
    if (!map_stamp_table(x, o.scratch + "/stamps")) {
        std::fprintf(stderr, "explore: could not map %s/stamps\n", o.scratch.c_str());
        return USAGE;
    }
    // The worst status of any scenario: the explorer's own failure over a
    // broken schedule, so that a schedule it could not follow never counts
    // as a fault found.
    int status = HELD;
    int explored = 0;
    for (const Scenario& s : scenarios()) {
        if (!selected(o, s)) continue;
        ++explored;
        status = std::max(status, explore(x, s));
    }
    if (explored == 0) return usage();
    return status;
}
