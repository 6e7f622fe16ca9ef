// Replaying a schedule gives the same run: the scheduler's options at each
// point depend on the schedule's state alone, and the runs' clocks are the
// explorer's. A broken schedule is so printed from a traced replay, which
// also shows that it replays alike (on a share, where the clients' caches
// run on real time, from the trace taken as it ran).
#include "replay.h"

#include "files.h"
#include "scenarios.h"
#include "scheduler.h"

#include <cstdio>
#include <cstdlib>

namespace explorer {

namespace {

// Splits each stream at its newlines so that every line gets the indent, and the ones from the
// .err file the "(stderr)" mark too. A last line without a newline still counts: "a\nb" prints a,
// then b, and an empty stream prints nothing.
void print_outputs(const Options& o, const Scenario& s) {
    for (int i = 0; i < s.run_count; ++i) {
        std::string text, err;
        std::string token = thread_token(s, i);
        read_file(o.scratch + "/out/" + token + ".out", &text);
        read_file(o.scratch + "/out/" + token + ".err", &err);
        std::printf("  run %s (vrxport %s) printed:\n", token.c_str(), s.runs[i]);
        for (const std::string* stream : {&text, &err}) {
            std::size_t at = 0;
            while (at < stream->size()) {
                std::size_t end = stream->find('\n', at);
                if (end == std::string::npos) end = stream->size();
                std::printf("    %s%s\n", stream == &err ? "(stderr) " : "",
                            stream->substr(at, end - at).c_str());
                at = end + 1;
            }
        }
    }
}

// The steps around each switch of process: where the schedule matters.
void print_steps_around_switches(const Outcome& shown) {
    // A switch is a place where the thread of step j differs from that of step j + 1, looked for
    // from two steps before i to two after. With a switch between steps 9 and 10, steps 7 to 11
    // are printed. PAUSED is masked on the left side only, so a step taken after a long pause
    // counts as a switch even when the same process goes on. A trace under 60 lines is printed
    // whole.
    std::printf("  steps around each switch:\n");
    for (std::size_t i = 0; i < shown.trace.size(); ++i) {
        bool near = false;
        for (std::size_t j = i > 2 ? i - 2 : 0; j <= i + 2 && j + 1 < shown.threads.size(); ++j)
            near = near || (shown.threads[j] & ~PAUSED) != shown.threads[j + 1];
        if (near || shown.trace.size() < 60)
            std::printf("    %4zu %s\n", i, shown.trace[i].c_str());
    }
}

} // namespace

// Run-length encodes the steps: A, A, B, A after a pause, A becomes "A2 B1 +A2". parse_schedule
// reads this form back.
std::string schedule_text(const Scenario& s, const std::vector<int>& threads) {
    std::string text;
    for (std::size_t i = 0; i < threads.size();) {
        int thread = threads[i] & ~PAUSED;
        std::size_t j = i + 1;
        // The comparison is with the bare thread, so a paused step ends the group before it and
        // opens its own; "+" thus speaks for the first step of a group alone.
        while (j < threads.size() && threads[j] == thread)
            ++j;
        if (!text.empty()) text += ' ';
        if (threads[i] & PAUSED) text += '+';
        text += thread_token(s, thread);
        // The kill carries no count, and parse_schedule expects none after "xA".
        if (thread != kill_thread(s)) text += std::to_string(j - i);
        i = j;
    }
    return text;
}

// Appends to `threads`, and may have added some steps before it returns false, so a caller must
// drop them then. Empty text is a valid schedule that forces no step.
bool parse_schedule(const Scenario& s, const std::string& text, std::vector<int>* threads) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ',') {
            ++at;
            continue;
        }
        if (text.compare(at, 2, "xA") == 0 && s.kill_first) {
            threads->push_back(kill_thread(s));
            at += 2;
            continue;
        }
        bool paused = text[at] == '+';
        if (paused) ++at;
        // A character below 'A', or the end of the text after a lone "+", gives a negative number
        // and is refused below.
        int thread = text[at] == 'E' ? editor_thread(s) : text[at] - 'A';
        bool editor = thread == editor_thread(s) && s.editor != Editor::none;
        if (thread < 0 || (thread >= s.run_count && !editor)) return false;
        char* end = nullptr;
        long count = std::strtol(text.c_str() + at + 1, &end, 10);
        // Without digits strtol gives 0, so a letter needs its count: "A B2" is refused.
        if (count <= 0) return false;
        // "+A3" becomes one paused step of A and two plain ones.
        threads->push_back(paused ? thread | PAUSED : thread);
        threads->insert(threads->end(), static_cast<std::size_t>(count - 1), thread);
        at = static_cast<std::size_t>(end - text.c_str());
    }
    return true;
}

void report(Explorer& x, const Scenario& s, const std::vector<Forms>& forms, const Outcome& found) {
    const Options& o = x.o;
    std::printf("\nscenario %s: a schedule breaks the invariant\n%s", s.name,
                found.verdict.c_str());
    std::printf("  replay: scripts/explore.sh --tool %s -- --scenario %s%s%s --replay '%s'\n",
                o.tool.c_str(), s.name, o.fault.empty() ? "" : " --fault ", o.fault.c_str(),
                schedule_text(s, found.threads).c_str());
    bool traced_as_it_ran = !found.trace.empty();
    // The outputs must be printed before the replay, since setup_directory removes the output
    // directory for each schedule. Without a trace from the first run, those of the replay are
    // printed instead.
    if (traced_as_it_ran) print_outputs(o, s);
    Outcome traced = run_schedule(x, s, forms, {found.threads, {}}, true);
    if (!traced_as_it_ran) print_outputs(o, s);
    const Outcome& shown = traced_as_it_ran ? found : traced;
    // Losing track counts as a difference too; the steps are then printed in full, as with
    // verbose.
    bool otherwise = traced.verdict != found.verdict || !traced.lost_track.empty();
    if (o.verbose || otherwise) {
        std::printf("  steps:\n");
        for (const std::string& line : shown.trace)
            std::printf("    %s\n", line.c_str());
    } else {
        print_steps_around_switches(shown);
    }
    // Tested first because run_schedule leaves the verdict empty when it loses track, so there
    // would be nothing to print from it.
    if (!traced.lost_track.empty())
        std::printf("  (the replay ended otherwise:)\n  %s\n", traced.lost_track.c_str());
    else if (otherwise)
        std::printf("  (the replay ended otherwise:)\n%s", traced.verdict.c_str());
}

void report_lost_track(const Scenario& s, const Outcome& lost) {
    std::string where = lost.threads.empty() ? std::string("at its start")
                                             : "after '" + schedule_text(s, lost.threads) + "'";
    // Flushed so that what was already printed comes out before the message on stderr.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "explore: scenario %s: lost track of the schedule %s: %s; the explorer's own "
                 "failure, not a broken schedule\n",
                 s.name, where.c_str(), lost.lost_track.c_str());
}

int replay(Explorer& x, const Scenario& s, const std::vector<Forms>& forms) {
    std::vector<int> threads;
    if (!parse_schedule(s, x.o.replay, &threads)) {
        std::fprintf(stderr, "explore: cannot read the schedule '%s'\n", x.o.replay.c_str());
        return USAGE;
    }
    // The steps read are forced one by one, pause marks included. Where they end before the runs
    // do, chosen_option goes on with the first option within the bound, so the start of a schedule
    // is enough.
    Outcome outcome = run_schedule(x, s, forms, {threads, {}}, true);
    for (const std::string& line : outcome.trace)
        std::printf("    %s\n", line.c_str());
    print_outputs(x.o, s);
    // Must come before the verdict is looked at: it is empty here as well, and would pass for
    // HELD.
    if (!outcome.lost_track.empty()) {
        report_lost_track(s, outcome);
        return LOST_TRACK;
    }
    std::printf("  final: %s\n%s", outcome.summary.c_str(),
                outcome.verdict.empty() ? "  every check held\n" : outcome.verdict.c_str());
    return outcome.verdict.empty() ? HELD : BROKEN;
}

} // namespace explorer
