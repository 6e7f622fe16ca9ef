// The schedule explorer's plain structs, shared by its parts: a scenario, the
// options of a search, one schedule's processes and what it noted as it
// went, and the outcome of a schedule. Each part declares its functions in
// a header of its own:
//   scenarios.h   the table of scenarios, their directories, the editor
//   files.h       reading, writing and removing the scratch files
//   forms.h       what each data file may hold: the tool's own conversions
//   stamps.h      the file system's time under a tick
//   shares.h      each run's path on a share, its clocks and caches
//   processes.h   the runs as processes: start, go one step, end
//   scheduler.h   who goes next: the options at each point, one schedule
//   invariants.h  the promises checked after every schedule
//   replay.h      a schedule as text, replayed and reported
//
// What it keeps true: nothing here outlives a search but `Explorer`, which
// main makes once and hands to every schedule; there is no file-scope state.
#pragma once

#include "schedule_protocol.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace explorer {

constexpr int MAX_RUNS = 3;
constexpr int STEP_LIMIT = 20000;       // more points than this: a hang
constexpr int POINT_TIMEOUT_MS = 20000; // a process that reaches no point: blocked
constexpr std::int64_t VIRTUAL_START = 1000 * NANOSECONDS;
constexpr std::int64_t MILLISECOND = NANOSECONDS / 1000;
// A process held at a preemption may resume after any delay: the explorer
// tries each preemption twice, once at once and once with the clock moved
// on by this much, longer than any wait of the tool's, before the process
// it switches to goes on. A step taken after such a pause carries this flag.
constexpr std::int64_t LONG_PAUSE = 2 * NANOSECONDS;
constexpr int PAUSED = 64;
constexpr char TEMP_NAME[] = "temp.vrx";

enum class Leftover { none, writable, read_only, symlink, fifo, directory, read_locked, marked };
enum class Editor { none, in_place, rename_save };

struct Scenario {
    const char* name;
    const char* runs[MAX_RUNS]; // each run's option: "" upgrades, "-r" downgrades
    int run_count;
    int files;
    Leftover leftover;
    Editor editor;
    bool kill_first; // run A may be killed (SIGKILL) at any of its points
    // The file system's tick: its stamps, as the runs see them, are the
    // virtual time of the step that made each change, rounded down to it;
    // 0: the kernel's own stamps, to the nanosecond, in real time.
    std::int64_t tick_ns = 0;
    // How much virtual time each call of a run takes (0: none), so that the
    // clock moves while a run works and a sleeper's deadline can pass.
    std::int64_t call_ns = 0;
    // The option of one more run made once the others have ended, alone,
    // through the last run's path: what a later user of that client reads.
    const char* afterwards = nullptr;
};

struct Options {
    std::string tool;
    std::string preload;
    std::string scratch = "/tmp/explore";
    std::string only;   // scenario names, comma separated, or "" for all
    std::string except; // scenario names left out
    std::string replay; // a schedule to run once
    std::string fault;  // passed to the preload library
    int bound = 1;      // K
    long limit = 0;     // at most this many schedules per scenario (0: all)
    long random = 0;    // this many schedules drawn at random in place of all
    unsigned seed = 1;
    int max_runs = MAX_RUNS; // scenarios with more runs are left out
    std::string preempt_at;  // calls before which preemptions are tried ("": every call)
    double time_limit = 0;   // seconds per scenario, then stop (0: none)
    // A leftover link, FIFO or directory may be removed, as older tools did:
    // only the other checks hold them to account.
    bool any_leftover_removable = false;
    bool stop_at_first = false;
    bool verbose = false;
    // The scratch folder as each run sees it, comma separated, one a run
    // (A, B, ...), and as the editor does: another path to the same folder,
    // such as a client's mount of a share whose server holds it at
    // --scratch. Empty: the explorer's own path.
    std::string through;
    std::string editor_through;
};

// What lasts from one schedule to the next: made once by main.
struct Explorer {
    const Options& o;
    // The file system's time of a scenario with a tick (see StampTable),
    // mapped by the explorer and each run.
    StampTable* stamps = nullptr;
    int stamps_fd = -1;
    long directories_made = 0; // on a share, each schedule's directory is new
    // The tool's conversion of each content, run alone: by name, option and content.
    std::map<std::string, std::string> conversions = {};
};

// What each file may hold: its content and its conversions, as the tool
// makes them alone.
struct Forms {
    std::set<std::string> allowed;  // every form of the original and of the edited file
    std::set<std::string> edited;   // the forms that hold the edit
    std::set<std::string> upgraded; // the forms an upgrade leaves
    std::string original;
};

enum class State { at_point, exited, killed, hung };

struct Process {
    pid_t pid = -1;
    int socket = -1;
    State state = State::at_point;
    Point pending{};
    std::int64_t wake_ns = 0; // for a pending sleep
    int status = 0;
    std::string out_path, err_path;
};

// The third process, played by the explorer itself.
struct EditorState {
    Editor kind = Editor::none;
    int steps_done = 0;
    bool edited = false; // its edit has reached the data file's name
};

// A choice at one point: which thread goes (run index, the editor, or the
// kill of run A), and what it costs in preemptions.
struct Option {
    int thread;
    int cost;
};

struct ChoicePoint {
    std::vector<Option> options;
    std::size_t chosen;
    int preemptions_before;
};

struct Outcome {
    std::vector<int> threads;         // who went at each step
    std::vector<ChoicePoint> choices; // the steps that had more than one option
    std::vector<std::string> trace;   // what each step was, when traced
    std::string verdict;              // "" when every check held
    std::string summary;              // the final state, to count distinct outcomes
    // Where the path given could not be followed ("" when it could): the
    // schedule replayed or the search's prefix names an option the point
    // does not have, as when the tool takes another path than in the run
    // the path was taken from. The explorer's own failure: such a schedule
    // is neither checked nor counted.
    std::string lost_track;
};

// One schedule: its processes, its clock, and what the checks need to know
// of what happened.
struct Run {
    const Options& o;
    Explorer& x;
    const Scenario& s;
    const std::vector<Forms>& forms;
    std::string dir, out;
    Process procs[MAX_RUNS] = {};
    EditorState editor = {};
    std::int64_t now = VIRTUAL_START;
    int lock_holder = -1; // the reader's descriptor on a read-locked leftover
    bool killed = false;
    // Which data names each run renamed a file onto, successfully.
    std::set<std::string> renamed_onto[MAX_RUNS] = {};
    std::string pending_rename[MAX_RUNS] = {};
    bool trace = false;
    std::vector<std::string> lines = {};
    int mark_holder = -1; // the reader's descriptor of the directory, holding the mark (flock)
    int step = 0;         // steps gone so far
    bool paused = false;  // a step went after a long pause, or a run was held as long
    // The window in which an edit of vuro001.vrx may be lost: from each run's
    // last look at it (by name for a save over it, by name or descriptor for
    // an edit in place) to its rename onto it; the step of the edit.
    int last_look[MAX_RUNS] = {-1, -1, -1};
    int window_from[MAX_RUNS] = {-1, -1, -1};
    int window_to[MAX_RUNS] = {-1, -1, -1};
    int edit_step = -1;
    // Since when each run has been awake at its point without going (-1:
    // it went, or sleeps).
    std::int64_t held_since[MAX_RUNS] = {-1, -1, -1};
};

} // namespace explorer
