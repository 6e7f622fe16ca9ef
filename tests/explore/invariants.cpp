// The invariant of a schedule, one function a promise, each over what the
// schedule left (`Ending`, read once) and what the explorer noted as it
// went (`Run`): which files each run renamed onto, the window of a lost
// edit, who was killed, whether a run was held past the mark's wait.
//
// What it keeps true: a promise reports each breach as one line, and only
// a breach; the summary of the outcome is built apart from the checks, so
// that a check added or reordered leaves the outcomes counted alike.
#include "invariants.h"

#include "files.h"
#include "forms.h"
#include "scenarios.h"
#include "shares.h"

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace explorer {

namespace {

// A data file as the schedule left it.
struct FinalFile {
    std::string name, content;
    bool there = false;    // its name is there
    bool readable = false; // a regular file, read whole
    bool whole = false;    // one of its allowed forms
    mode_t mode = 0;
};

// What the schedule left: the data files, each run's listing and error
// output, and whether a temp.vrx is there.
struct Ending {
    std::vector<FinalFile> files;
    std::vector<std::string> listed[MAX_RUNS];
    std::string errors[MAX_RUNS];
    bool temp_there = false;
};

void fault(std::string* faults, const std::string& text) {
    *faults += "  " + text + "\n";
}

// The data names a run printed, in order.
std::vector<std::string> listed_names(const std::string& out_path) {
    std::string text;
    read_file(out_path, &text);
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() == 11 && line.compare(0, 4, "vuro") == 0) names.push_back(line);
        at = end + 1;
    }
    return names;
}

Ending ending_of(const Run& r) {
    Ending end;
    for (int number = 0; number < r.s.files; ++number) {
        FinalFile f;
        f.name = data_name(number);
        std::string path = r.dir + "/" + f.name;
        struct stat st;
        f.there = lstat(path.c_str(), &st) == 0;
        f.mode = f.there ? st.st_mode : 0;
        f.readable = f.there && S_ISREG(st.st_mode) && read_file(path, &f.content);
        f.whole = f.readable && r.forms[static_cast<std::size_t>(number)].allowed.count(f.content);
        end.files.push_back(f);
    }
    for (int i = 0; i < r.s.run_count; ++i) {
        end.listed[i] = listed_names(r.procs[i].out_path);
        read_file(r.procs[i].err_path, &end.errors[i]);
    }
    struct stat st;
    end.temp_there = lstat((r.dir + "/" + TEMP_NAME).c_str(), &st) == 0;
    return end;
}

bool lists(const Ending& end, int run, const std::string& name) {
    return std::find(end.listed[run].begin(), end.listed[run].end(), name) != end.listed[run].end();
}

// A run that ended by itself with status 0 or 1, the statuses the tool has.
bool ended_0_or_1(const Process& p) {
    return p.state == State::exited && WIFEXITED(p.status) && WEXITSTATUS(p.status) <= 1;
}

bool went_through(const Run& r, const Ending& end, int run) {
    const Process& p = r.procs[run];
    return ended_0_or_1(p) && WEXITSTATUS(p.status) == 0 &&
           end.listed[run].size() == static_cast<std::size_t>(r.s.files);
}

bool anyone_went_through(const Run& r, const Ending& end) {
    for (int i = 0; i < r.s.run_count; ++i)
        if (went_through(r, end, i)) return true;
    return false;
}

bool all_ended(const Run& r) {
    for (int i = 0; i < r.s.run_count; ++i)
        if (r.procs[i].state != State::exited) return false;
    return true;
}

std::string who(const Run& r, int run) {
    return "run " + thread_token(r.s, run);
}

// Whether the editor's edit of vuro001.vrx is gone from what it holds.
bool edit_gone(const Run& r, const FinalFile& f, std::size_t number) {
    return number == 1 && f.whole && r.editor.edited && !r.forms[number].edited.count(f.content);
}

// Lost inside the window rename cannot close: after the last look of the
// run that renamed onto the name, before its rename.
bool lost_in_the_window(const Run& r, const std::string& name) {
    for (int i = 0; i < r.s.run_count; ++i)
        if (r.renamed_onto[i].count(name) && r.window_from[i] < r.edit_step &&
            r.edit_step < r.window_to[i])
            return true;
    return false;
}

// ---- the promises ----

// Each data file is wholly its content or one of its conversions as the
// tool makes them alone: never gone, never empty, never another's, never mixed.
void each_data_file_whole(const Run&, const Ending& end, std::string* faults) {
    for (const FinalFile& f : end.files) {
        if (!f.there)
            fault(faults, f.name + " is gone");
        else if (!f.readable)
            fault(faults, f.name + " is no longer a readable regular file");
        else if (!f.whole)
            fault(faults, f.name + " holds " + std::to_string(f.content.size()) +
                              " bytes that are neither its content nor its conversion" +
                              (f.content.empty() ? " (empty)" : "") + ", mode " +
                              std::to_string(f.mode & 0777));
    }
}

// An edit made during the runs is lost only inside the window rename leaves.
void no_edit_lost_outside_the_window(const Run& r, const Ending& end, std::string* faults) {
    for (std::size_t number = 0; number < end.files.size(); ++number) {
        const FinalFile& f = end.files[number];
        if (edit_gone(r, f, number) && !lost_in_the_window(r, f.name))
            fault(faults, f.name + ": the edit made at step " + std::to_string(r.edit_step) +
                              " is lost, outside the window between a run's last look at the "
                              "file and its rename");
    }
}

// A run that renamed a file onto a data name listed it. A killed run's
// listing, held until it ends, is lost with it.
void each_replaced_file_listed(const Run& r, const Ending& end, std::string* faults) {
    for (const FinalFile& f : end.files)
        for (int i = 0; i < r.s.run_count && f.whole; ++i)
            if (r.renamed_onto[i].count(f.name) && !lists(end, i, f.name) &&
                r.procs[i].state != State::killed)
                fault(faults, who(r, i) + " replaced " + f.name + " but did not list it");
}

// An upgrade that listed a file and ended with status 0 left it upgraded,
// or, where a downgrade ran too, somebody converted it; unless the editor
// saved a new version over it.
void each_listed_file_converted(const Run& r, const Ending& end, std::string* faults) {
    bool downgrade = downgrades(r.s);
    for (std::size_t number = 0; number < end.files.size(); ++number) {
        const FinalFile& f = end.files[number];
        const Forms& forms = r.forms[number];
        bool saved_over = number == 1 && r.s.editor == Editor::rename_save && r.editor.edited;
        bool anyone_renamed = false;
        for (int j = 0; j < r.s.run_count; ++j)
            anyone_renamed = anyone_renamed || r.renamed_onto[j].count(f.name);
        for (int i = 0; i < r.s.run_count && f.whole && !saved_over; ++i) {
            const Process& p = r.procs[i];
            bool succeeded =
                p.state == State::exited && WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0;
            if (!succeeded || !lists(end, i, f.name) || *r.s.runs[i] != '\0') continue;
            if (!downgrade && !forms.upgraded.count(f.content))
                fault(faults, who(r, i) + " listed " + f.name +
                                  " and ended with status 0, but the file is not upgraded");
            if (downgrade && !anyone_renamed && f.content == forms.original)
                fault(faults, who(r, i) + " listed " + f.name +
                                  " and ended with status 0, but nothing converted it");
        }
    }
}

// No run hangs: each reaches its next point within POINT_TIMEOUT_MS.
void no_run_hung(const Run& r, const Ending&, std::string* faults) {
    for (int i = 0; i < r.s.run_count; ++i)
        if (r.procs[i].state == State::hung)
            fault(faults, who(r, i) + " reached no further point: blocked or hung");
}

// Each run's status is 0 or 1, 1 with an error line and 0 without.
void each_status_told_by_its_error_line(const Run& r, const Ending& end, std::string* faults) {
    for (int i = 0; i < r.s.run_count; ++i) {
        const Process& p = r.procs[i];
        if (p.state != State::exited) continue;
        if (!ended_0_or_1(p))
            fault(faults, who(r, i) + " ended with status " + std::to_string(p.status));
        else if (WEXITSTATUS(p.status) == 1 && end.errors[i].empty())
            fault(faults, who(r, i) + " ended with status 1 and no error line");
        else if (WEXITSTATUS(p.status) == 0 && !end.errors[i].empty())
            fault(faults, who(r, i) + " ended with status 0 and an error line");
    }
}

// Runs that meet stay out of each other: a run refuses before it lists
// anything, or goes through every file. A run held past the mark's wait
// may find its next claim taken by a run that started meanwhile, and stop
// there.
void runs_that_meet_stay_apart(const Run& r, const Ending& end, std::string* faults) {
    if (!only_runs_meet(r.s)) return;
    for (int i = 0; i < r.s.run_count; ++i) {
        if (!ended_0_or_1(r.procs[i])) continue;
        int status = WEXITSTATUS(r.procs[i].status);
        std::size_t listed = end.listed[i].size();
        if (status == 0 && !went_through(r, end, i))
            fault(faults, who(r, i) + " ended with status 0 but went through " +
                              std::to_string(listed) + " of the " + std::to_string(r.s.files) +
                              " files");
        if (status == 1 && listed > 0 && !r.paused)
            fault(faults, who(r, i) + " stopped half way: it listed " + std::to_string(listed) +
                              " files and ended with status 1");
    }
}

// A leftover no run may remove is met at the first conversion, or,
// read-only under a mark another run holds, taken for another user's run
// at work: a run that goes on past it has taken it for what it is not.
// Somebody meets it there, the first to mark its pass at least: a run that
// stops before it with nobody else at work has taken it for a run.
void unremovable_leftover_met_at_the_first_file(const Run& r, const Ending& end,
                                                std::string* faults) {
    if (!leftover_refused(r.s) || r.o.any_leftover_removable) return;
    bool met = false;
    for (int i = 0; i < r.s.run_count; ++i) {
        if (!ended_0_or_1(r.procs[i])) continue;
        int status = WEXITSTATUS(r.procs[i].status);
        std::size_t listed = end.listed[i].size();
        if (status != 1 || listed > 1)
            fault(faults, who(r, i) + " ended with status " + std::to_string(status) +
                              " having listed " + std::to_string(listed) +
                              " files: a leftover nobody may remove is met at the first file");
        met = met || listed == 1;
    }
    if (!r.killed && !met)
        fault(faults, "no run met the leftover at its first file: each stopped as if another "
                      "run were at work");
}

// Somebody goes through: a run, or a leftover nobody holds, keeps the
// others out only while somebody works; nobody who may only read the
// directory keeps every run out.
void some_run_goes_through(const Run& r, const Ending& end, std::string* faults) {
    if (!all_ended(r) || anyone_went_through(r, end)) return;
    if (only_runs_meet(r.s)) fault(faults, "no run went through the files");
    if (r.s.leftover == Leftover::read_locked || r.s.leftover == Leftover::marked)
        fault(faults, "no run went through");
}

// No temp.vrx is left unless a run was killed, or a leftover the runs
// refused is there as it was.
void nothing_left_behind(const Run& r, const Ending& end, std::string* faults) {
    if (end.temp_there && !r.killed && !(r.s.leftover != Leftover::none && leftover_as_it_was(r)))
        fault(faults, "temp.vrx is left behind");
}

// The scenario itself: the editor's save reached the data file's name.
void the_editors_save_in_place(const Run& r, const Ending&, std::string* faults) {
    if (r.s.editor == Editor::rename_save && r.editor.steps_done == 2 && !r.editor.edited)
        fault(faults, "the editor's save could not be renamed into place");
}

// The final state: each file's form and each run's status and listing
// ("vuro000.vrx:upgraded ... A:0/3 B:1/0 ").
std::string summary_of(const Run& r, const Ending& end) {
    std::string summary;
    for (std::size_t number = 0; number < end.files.size(); ++number) {
        const FinalFile& f = end.files[number];
        if (!f.there) summary += f.name + ":gone ";
        if (!f.readable) continue;
        if (!f.whole) {
            summary += f.name + ":broken ";
            continue;
        }
        summary += f.name + ":" + form_label(r.forms[number], f.content) + " ";
        if (edit_gone(r, f, number) && lost_in_the_window(r, f.name))
            summary += "(edit lost in the window) ";
    }
    for (int i = 0; i < r.s.run_count; ++i)
        if (ended_0_or_1(r.procs[i]))
            summary += thread_token(r.s, i) + ":" + std::to_string(WEXITSTATUS(r.procs[i].status)) +
                       "/" + std::to_string(end.listed[i].size()) + " ";
    return summary + (end.temp_there ? "temp.vrx" : "");
}

} // namespace

std::string check(const Run& r, Outcome* outcome) {
    using Promise = void (*)(const Run&, const Ending&, std::string*);
    static const Promise PROMISES[] = {
        each_data_file_whole,
        no_edit_lost_outside_the_window,
        each_replaced_file_listed,
        each_listed_file_converted,
        no_run_hung,
        each_status_told_by_its_error_line,
        runs_that_meet_stay_apart,
        unremovable_leftover_met_at_the_first_file,
        some_run_goes_through,
        nothing_left_behind,
        the_editors_save_in_place,
    };
    Ending end = ending_of(r);
    std::string faults;
    for (Promise promise : PROMISES)
        promise(r, end, &faults);
    outcome->summary = summary_of(r, end);
    return faults;
}

std::string a_later_run_converts_what_the_server_holds(const Run& r) {
    if (!r.s.afterwards) return "";
    std::vector<std::string> before(static_cast<std::size_t>(r.s.files));
    std::string verdict, printed;
    for (int number = 0; number < r.s.files; ++number)
        read_file(r.dir + "/" + data_name(number), &before[static_cast<std::size_t>(number)]);
    std::string dir = seen_through(r, r.o.through, r.s.run_count - 1);
    int status = run_alone(r.o, dir, r.s.afterwards, r.out + "/later.out");
    for (int number = 0; number < r.s.files; ++number) {
        const std::string& held = before[static_cast<std::size_t>(number)];
        std::string name = data_name(number), after;
        read_file(r.dir + "/" + name, &after);
        if (after != converted(r.x, number, held, r.s.afterwards))
            verdict += "  the later run left " + name + " holding " + std::to_string(after.size()) +
                       " bytes, not the conversion of the " + std::to_string(held.size()) +
                       " the server held\n";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !verdict.empty()) {
        read_file(r.out + "/later.out", &printed);
        verdict += "  the later run (vrxport " + std::string(r.s.afterwards) +
                   ") ended with status " + std::to_string(WEXITSTATUS(status)) + ", printing:\n" +
                   printed;
    }
    return verdict;
}

} // namespace explorer
