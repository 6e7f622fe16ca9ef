// The schedule explorer: runs the real tool, two or three processes at once
// in one small directory, under the preload library of tests/schedule_points.cpp,
// which stops each process before every call that touches shared state. At
// each point the explorer picks the process that goes next, so a schedule is
// a list of choices, and replaying it gives the same run. Depth first, it
// runs every schedule with at most K preemptions (a switch away from a
// process that could have gone on), each from scratch, and checks after
// each one that no data file was lost, mixed or swapped, that no edit made
// meanwhile was lost, that nothing was left behind, and that each run's
// listing and status tell what it did.
//
// What it keeps true: a schedule is printed as the list of processes that
// went at each point (run lengths: "A12 B3 A40"), which --replay runs again
// step for step; every process it starts is ended before the next schedule.
#include "schedule_protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int MAX_RUNS = 3;
constexpr int STEP_LIMIT = 20000;       // more points than this: a hang
constexpr int POINT_TIMEOUT_MS = 20000; // a process that reaches no point: blocked
constexpr std::int64_t VIRTUAL_START = 1000 * NANOSECONDS;
// A process held at a preemption may resume after any delay: the explorer
// tries each preemption twice, once at once and once with the clock moved
// on by this much, longer than any wait of the tool's, before the process
// it switches to goes on. A step taken after such a pause carries this flag.
constexpr std::int64_t LONG_PAUSE = 2 * NANOSECONDS;
constexpr int PAUSED = 64;
// How much of the file system's tick is left when a scenario with one starts.
constexpr std::int64_t TICK_LEFT_AT_START = 50 * NANOSECONDS / 1000;
constexpr char TEMP_NAME[] = "temp.vrx";
constexpr char EDIT_FROM[] = "body 1 line 2";
constexpr char EDIT_TO[] = "EDIT 1 line 2";
constexpr char SAVE_NAME[] = "vuro001.vrx.save";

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

constexpr std::int64_t MILLISECOND = NANOSECONDS / 1000;

// The scenarios, small enough that one schedule takes a few milliseconds.
// Another is a line here (and, for a new kind of leftover or third process,
// its setup and what it may leave).
const Scenario SCENARIOS[] = {
    {"two-upgrades", {"", ""}, 2, 3, Leftover::none, Editor::none, false},
    // One file: a pass is one claim, one replacement and the claim after it,
    // short enough for K=3 before a few calls.
    {"two-upgrades-one-file", {"", ""}, 2, 1, Leftover::none, Editor::none, false},
    {"upgrade-downgrade", {"", "-r"}, 2, 3, Leftover::none, Editor::none, false},
    {"leftover-writable", {"", ""}, 2, 3, Leftover::writable, Editor::none, false},
    {"leftover-read-only", {"", ""}, 2, 3, Leftover::read_only, Editor::none, false},
    {"leftover-symlink", {"", ""}, 2, 3, Leftover::symlink, Editor::none, false},
    {"leftover-fifo", {"", ""}, 2, 3, Leftover::fifo, Editor::none, false},
    {"leftover-directory", {"", ""}, 2, 3, Leftover::directory, Editor::none, false},
    {"leftover-read-locked", {"", ""}, 2, 3, Leftover::read_locked, Editor::none, false},
    {"leftover-read-locked-marked", {"", ""}, 2, 3, Leftover::marked, Editor::none, false},
    {"edit-in-place", {"", ""}, 2, 3, Leftover::none, Editor::in_place, false},
    {"save-by-rename", {"", ""}, 2, 3, Leftover::none, Editor::rename_save, false},
    {"one-killed", {"", ""}, 2, 3, Leftover::none, Editor::none, true},
    // Only on a share, where a client may show a later run what it cached
    // while another client's run replaced the file.
    {"two-upgrades-then-downgrade",
     {"", ""},
     2,
     3,
     Leftover::none,
     Editor::none,
     false,
     0,
     0,
     "-r"},
    {"three-upgrades", {"", "", ""}, 3, 3, Leftover::none, Editor::none, false},
    {"two-upgrades-one-downgrade", {"", "", "-r"}, 3, 3, Leftover::none, Editor::none, false},
    // A change in the same tick of the file system as the file's last one.
    {"edit-in-place-1s", {"", ""}, 2, 3, Leftover::none, Editor::in_place, false, NANOSECONDS},
    {"save-by-rename-2s",
     {"", ""},
     2,
     3,
     Leftover::none,
     Editor::rename_save,
     false,
     2 * NANOSECONDS},
    // Each call takes 5 ms: a run's pass takes about a second, longer than
    // the mark's wait.
    {"two-upgrades-slow-calls",
     {"", ""},
     2,
     3,
     Leftover::none,
     Editor::none,
     false,
     0,
     5 * MILLISECOND},
};

// The runs' outcomes the invariant holds them to.
bool only_runs_meet(const Scenario& s) {
    return s.editor == Editor::none && !s.kill_first &&
           (s.leftover == Leftover::none || s.leftover == Leftover::writable);
}

// A leftover no run may remove: each run meets it at its first conversion.
bool leftover_refused(const Scenario& s) {
    return s.leftover == Leftover::read_only || s.leftover == Leftover::symlink ||
           s.leftover == Leftover::fifo || s.leftover == Leftover::directory;
}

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

// ---- the thread of control of each schedule ----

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

int editor_steps(Editor kind) {
    return kind == Editor::none ? 0 : kind == Editor::in_place ? 1 : 2;
}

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
};

int editor_thread(const Scenario& s) {
    return s.run_count;
}

int kill_thread(const Scenario& s) {
    return s.run_count + 1;
}

std::string thread_token(const Scenario& s, int thread) {
    if (thread == editor_thread(s)) return "E";
    if (thread == kill_thread(s)) return "xA";
    return std::string(1, static_cast<char>('A' + thread));
}

// Run lengths: "A12 B3 +A40 xA B9": "+" marks a step taken after a long
// pause, "xA" the kill of run A.
std::string schedule_text(const Scenario& s, const std::vector<int>& threads) {
    std::string text;
    for (std::size_t i = 0; i < threads.size();) {
        int thread = threads[i] & ~PAUSED;
        std::size_t j = i + 1;
        while (j < threads.size() && threads[j] == thread)
            ++j;
        if (!text.empty()) text += ' ';
        if (threads[i] & PAUSED) text += '+';
        text += thread_token(s, thread);
        if (thread != kill_thread(s)) text += std::to_string(j - i);
        i = j;
    }
    return text;
}

bool parse_schedule(const Scenario& s, const std::string& text, std::vector<int>* threads) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ',') {
            ++at;
            continue;
        }
        if (text.compare(at, 2, "xA") == 0) {
            threads->push_back(kill_thread(s));
            at += 2;
            continue;
        }
        bool paused = text[at] == '+';
        if (paused) ++at;
        int thread = text[at] == 'E' ? editor_thread(s) : text[at] - 'A';
        if (thread < 0 || thread > editor_thread(s)) return false;
        char* end = nullptr;
        long count = std::strtol(text.c_str() + at + 1, &end, 10);
        if (count <= 0) return false;
        threads->push_back(paused ? thread | PAUSED : thread);
        threads->insert(threads->end(), static_cast<std::size_t>(count - 1), thread);
        at = static_cast<std::size_t>(end - text.c_str());
    }
    return true;
}

// ---- the directory of one schedule ----

std::string original_content(int number) {
    std::string body;
    for (int line = 0; line < 6 + number; ++line)
        body += "body " + std::to_string(number) + " line " + std::to_string(line) + " " +
                std::string(static_cast<std::size_t>(20 + number * 7 + line),
                            static_cast<char>('a' + (number * 3 + line) % 26)) +
                "\r\n";
    return "200\r\n" + std::to_string(number * 1009 + 17) + "\r\n" + body;
}

std::string data_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "vuro%03d.vrx", number % 1000);
    return name;
}

bool read_file(const std::string& path, std::string* bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bytes->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes->append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return got == 0;
}

bool write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && whole;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

void remove_tree(const std::string& path) {
    // A read-only leftover directory's contents are the explorer's to remove:
    // root removes them anyway.
    if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
        std::fprintf(stderr, "explore: could not remove %s\n", path.c_str());
}

std::string edited(const std::string& content) {
    std::string result = content;
    std::size_t at = result.find(EDIT_FROM);
    if (at != std::string::npos) result.replace(at, std::strlen(EDIT_TO), EDIT_TO);
    return result;
}

// ---- what each file may hold: its content and its conversions, as the
// tool makes them alone ----

struct Forms {
    std::set<std::string> allowed;  // every form of the original and of the edited file
    std::set<std::string> edited;   // the forms that hold the edit
    std::set<std::string> upgraded; // the forms an upgrade leaves
    std::string original;
};

// The tool run alone in `dir`, without the preload library, with `option`,
// its output and errors to `output`; its status as std::system gives it.
int run_alone(const Options& o, const std::string& dir, const char* option,
              const std::string& output) {
    std::string command =
        "cd '" + dir + "' && '" + o.tool + "' " + option + " >'" + output + "' 2>&1";
    return std::system(command.c_str());
}

// The tool's conversion of one file, run alone without the preload library.
std::string converted(const Options& o, int number, const std::string& content,
                      const char* option) {
    static std::map<std::string, std::string> known;
    std::string name = data_name(number);
    std::string key = name + option + '\n' + content;
    if (auto found = known.find(key); found != known.end()) return found->second;
    std::string dir = o.scratch + "/reference";
    remove_tree(dir);
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/" + name, content);
    std::string result = content;
    if (run_alone(o, dir, option, "/dev/null") != 0 || !read_file(dir + "/" + name, &result))
        std::fprintf(stderr, "explore: the tool alone could not convert a file\n");
    remove_tree(dir);
    known[key] = result;
    return result;
}

// Every form reachable from `content` by the conversions of the runs.
std::set<std::string> closure(const Options& o, const Scenario& s, int number,
                              const std::string& content) {
    std::set<std::string> forms = {content};
    for (bool grew = true; grew;) {
        grew = false;
        for (const std::string& form : std::vector<std::string>(forms.begin(), forms.end()))
            for (int r = 0; r < s.run_count; ++r)
                grew = forms.insert(converted(o, number, form, s.runs[r])).second || grew;
    }
    return forms;
}

std::vector<Forms> forms_of(const Options& o, const Scenario& s) {
    std::vector<Forms> all;
    for (int number = 0; number < s.files; ++number) {
        Forms f;
        f.original = original_content(number);
        f.allowed = closure(o, s, number, f.original);
        if (s.editor != Editor::none && number == 1) {
            f.edited = closure(o, s, number, edited(f.original));
            f.allowed.insert(f.edited.begin(), f.edited.end());
        }
        for (const std::string& form : f.allowed)
            if (converted(o, number, form, "") == form && form.compare(0, 3, "210") == 0)
                f.upgraded.insert(form);
        all.push_back(f);
    }
    return all;
}

// ---- one schedule ----

struct Run {
    const Options& o;
    const Scenario& s;
    const std::vector<Forms>& forms;
    std::string dir, out;
    Process procs[MAX_RUNS];
    EditorState editor;
    std::int64_t now = VIRTUAL_START;
    int lock_holder = -1; // the reader's descriptor on a read-locked leftover
    bool killed = false;
    // Which data names each run renamed a file onto, successfully.
    std::set<std::string> renamed_onto[MAX_RUNS];
    std::string pending_rename[MAX_RUNS];
    bool trace = false;
    std::vector<std::string> lines;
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

// The file system's time of a scenario with a tick (see StampTable), mapped
// by the explorer and each run.
StampTable* stamp_table = nullptr;
int stamp_table_fd = -1;

bool map_stamp_table(const std::string& path) {
    stamp_table_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (stamp_table_fd < 0 || ftruncate(stamp_table_fd, sizeof(StampTable)) != 0) return false;
    void* mapped =
        mmap(nullptr, sizeof(StampTable), PROT_READ | PROT_WRITE, MAP_SHARED, stamp_table_fd, 0);
    if (mapped == MAP_FAILED) return false;
    stamp_table = static_cast<StampTable*>(mapped);
    return true;
}

StampEntry* stamps_of(std::uint64_t inode) {
    for (std::int64_t i = 0; i < stamp_table->count; ++i)
        if (stamp_table->entries[i].inode == inode) return &stamp_table->entries[i];
    if (stamp_table->count == static_cast<std::int64_t>(STAMP_TABLE_SIZE)) return nullptr;
    StampEntry* entry = &stamp_table->entries[stamp_table->count++];
    entry->inode = inode;
    return entry;
}

// Stamps the file `inode` with the virtual time now: its change time, and
// its modification time too where its content changed.
void stamp(const Run& r, std::uint64_t inode, bool modified) {
    StampEntry* entry = stamps_of(inode);
    if (!entry) return;
    entry->changed_ns = r.now - VIRTUAL_START;
    if (modified) entry->modified_ns = entry->changed_ns;
}

// Every file of the directory not stamped yet was made now.
void stamp_new_files(const Run& r) {
    DIR* dir = opendir(r.dir.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        bool known = false;
        for (std::int64_t i = 0; i < stamp_table->count; ++i)
            known = known || stamp_table->entries[i].inode == entry->d_ino;
        if (!known) stamp(r, entry->d_ino, true);
    }
    closedir(dir);
}

// The file a run's next call changes, and whether its content: its
// descriptor's file, or the file under the name it is about.
bool changed_by(const Run& r, int thread, std::uint64_t* inode, bool* content) {
    const Point& call = r.procs[thread].pending;
    static const char* const CONTENT[] = {"write", "pwrite", "ftruncate", "futimens"};
    static const char* const ATTRIBUTES[] = {
        "fchmod",       "fchmodat",  "chmod",    "fchown",    "fchownat",    "lchown",
        "chown",        "fsetxattr", "setxattr", "lsetxattr", "removexattr", "lremovexattr",
        "fremovexattr", "rename",    "renameat", "renameat2", "unlink",      "unlinkat",
        "link",         "linkat",    "utimensat"};
    *content = false;
    bool attributes = false;
    for (const char* name : CONTENT)
        *content = *content || std::strcmp(call.call, name) == 0;
    for (const char* name : ATTRIBUTES)
        attributes = attributes || std::strcmp(call.call, name) == 0;
    if (!*content && !attributes) return false;
    struct stat st;
    std::string path =
        call.name[0] && call.name[0] != '/'
            ? r.dir + "/" + call.name
            : "/proc/" + std::to_string(r.procs[thread].pid) + "/fd/" + std::to_string(call.fd);
    if ((call.name[0] ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) return false;
    *inode = st.st_ino;
    return true;
}

// Whether the runs work through a share's client mounts (--through).
bool on_share(const Options& o) {
    return !o.through.empty();
}

// The scenario's directory through the `index`th scratch path of the
// comma-separated `paths` (--through), or the explorer's own path to it.
std::string seen_through(const Run& r, const std::string& paths, int index) {
    std::size_t at = 0;
    for (int i = 0; i < index && at != std::string::npos; ++i) {
        at = paths.find(',', at);
        if (at != std::string::npos) ++at;
    }
    if (paths.empty() || at == std::string::npos) return r.dir;
    return paths.substr(at, paths.find(',', at) - at) + r.dir.substr(r.o.scratch.size());
}

// The scenario's directory for the next schedule. On a share each schedule
// gets a name of its own: a client may keep a file it closed open on the
// server for a moment (SMB's deferred close, under a lease) and answer the
// next open of the same path from it, and the server does not take that
// lease back when the explorer removes the file on its own disk. A new
// schedule's vuro002.vrx would then read as the last one's conversion.
std::string next_directory(const Options& o) {
    static long made = 0;
    if (!on_share(o)) return o.scratch + "/dir";
    std::string stem = o.scratch + "/dir-" + std::to_string(getpid()) + "-";
    if (made > 0) remove_tree(stem + std::to_string(made - 1));
    return stem + std::to_string(made++);
}

// The calls that stamp nothing on a share's server: looks, locks, sleeps.
bool stamps_nothing(const char* call) {
    static const char* const LOOKS[] = {
        "start",     "stat",      "lstat",      "fstat",      "fstatat",  "statx",
        "read",      "pread",     "getdents64", "fcntl",      "flock",    "nanosleep",
        "access",    "faccessat", "readlink",   "readlinkat", "getxattr", "lgetxattr",
        "fgetxattr", "listxattr", "llistxattr", "flistxattr"};
    for (const char* look : LOOKS)
        if (std::strcmp(call, look) == 0) return true;
    return false;
}

// On a share the server stamps a change with its own real clock, coarse to
// a tick of the kernel's (a few milliseconds), while the runs' clocks are
// the explorer's: after a step that may have stamped a file (a write, a
// close that flushes writes, a create, a rename), the explorer waits for
// that clock to move on, so that no change of a later step gets the same
// stamp however fast the steps ran, and the tool's comparisons of one stamp
// with another come out alike on every replay.
void let_server_clock_tick() {
    struct timespec then, now;
    clock_gettime(CLOCK_REALTIME_COARSE, &then);
    const struct timespec pause = {0, MILLISECOND};
    do {
        nanosleep(&pause, nullptr);
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == then.tv_sec && now.tv_nsec == then.tv_nsec);
}

// Every schedule starts from the clients' cold caches, whatever the schedule
// before it left there, so that it runs alike when replayed alone: the
// kernel drops the cached names and attributes of files nobody holds (the
// clients' too; the explorer runs as root). Among them the directory's own,
// which is made anew for each schedule: a client that kept it would go on
// using the handle of the one before, which the server no longer has.
void forget_client_caches() {
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "2", 1) != 1)
        std::fprintf(stderr, "explore: could not drop the clients' caches\n");
    if (fd >= 0) close(fd);
}

bool setup_directory(Run& r) {
    remove_tree(r.dir);
    remove_tree(r.out);
    if (mkdir(r.dir.c_str(), 0755) != 0 || mkdir(r.out.c_str(), 0755) != 0) return false;
    for (int number = 0; number < r.s.files; ++number)
        if (!write_file(r.dir + "/" + data_name(number), original_content(number))) return false;
    std::string temp = r.dir + "/" + TEMP_NAME;
    switch (r.s.leftover) {
    case Leftover::none:
        return true;
    case Leftover::writable:
        return write_file(temp, "leftover\n", 0644);
    case Leftover::read_only:
        return write_file(temp, "leftover\n", 0444);
    case Leftover::symlink:
        return symlink("nowhere", temp.c_str()) == 0;
    case Leftover::fifo:
        return mkfifo(temp.c_str(), 0644) == 0;
    case Leftover::directory:
        return mkdir(temp.c_str(), 0755) == 0;
    case Leftover::read_locked:
    case Leftover::marked: {
        if (!write_file(temp, "leftover\n", 0644)) return false;
        // `marked`: the reader holds the mark of a pass too, a lock on the directory.
        if (r.s.leftover == Leftover::marked &&
            ((r.mark_holder = open(r.dir.c_str(), O_RDONLY | O_CLOEXEC)) < 0 ||
             flock(r.mark_holder, LOCK_EX) != 0))
            return false;
        r.lock_holder = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        return r.lock_holder >= 0 && fcntl(r.lock_holder, F_OFD_SETLK, &lock) == 0;
    }
    }
    return false;
}

// Reads the next request of process `p`, or sees it end.
void await_point(Run& r, int index) {
    Process& p = r.procs[index];
    struct pollfd wait_for = {p.socket, POLLIN, 0};
    int ready = poll(&wait_for, 1, POINT_TIMEOUT_MS);
    if (ready <= 0) {
        p.state = State::hung;
        return;
    }
    ssize_t got = recv(p.socket, &p.pending, sizeof p.pending, MSG_WAITALL);
    if (got == static_cast<ssize_t>(sizeof p.pending)) {
        // The call after the previous point has returned: a rename of temp.vrx
        // that succeeded put a file under a data name.
        if (!r.pending_rename[index].empty() && p.pending.last_result == 0)
            r.renamed_onto[index].insert(r.pending_rename[index]);
        r.pending_rename[index].clear();
        if (std::strncmp(p.pending.call, "rename", 6) == 0)
            r.pending_rename[index] = p.pending.name2;
        if (p.pending.sleep_ns >= 0) p.wake_ns = r.now + p.pending.sleep_ns;
        return;
    }
    close(p.socket);
    p.socket = -1;
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.status = status;
    p.state = p.state == State::killed ? State::killed : State::exited;
}

bool start_process(Run& r, int index, std::int64_t realtime_base) {
    Process& p = r.procs[index];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    p.out_path = r.out + "/" + thread_token(r.s, index) + ".out";
    p.err_path = r.out + "/" + thread_token(r.s, index) + ".err";
    std::fflush(nullptr);
    p.pid = fork();
    if (p.pid < 0) return false;
    if (p.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        int control = fcntl(pair[1], F_DUPFD, 10); // without close-on-exec
        if (chdir(seen_through(r, r.o.through, index).c_str()) != 0) _exit(126);
        setenv(SCHEDULE_FD_VARIABLE, std::to_string(control).c_str(), 1);
        setenv(SCHEDULE_REALTIME_VARIABLE, std::to_string(realtime_base).c_str(), 1);
        if (!r.o.fault.empty()) setenv(SCHEDULE_FAULT_VARIABLE, r.o.fault.c_str(), 1);
        if (r.s.tick_ns) {
            int stamps = fcntl(stamp_table_fd, F_DUPFD, 10); // without close-on-exec
            setenv(SCHEDULE_STAMPS_VARIABLE, std::to_string(stamps).c_str(), 1);
            setenv(SCHEDULE_TICK_VARIABLE, std::to_string(r.s.tick_ns).c_str(), 1);
        }
        setenv("LD_PRELOAD", r.o.preload.c_str(), 1);
        const char* option = r.s.runs[index];
        if (*option)
            execl(r.o.tool.c_str(), r.o.tool.c_str(), option, static_cast<char*>(nullptr));
        else
            execl(r.o.tool.c_str(), r.o.tool.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pair[1]);
    p.socket = pair[0];
    p.state = State::at_point;
    await_point(r, index);
    return true;
}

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
    return list.find("," + std::string(r.procs[thread].pending.call) + ",") != std::string::npos;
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

std::string fd_name(pid_t pid, int fd) {
    char link[64], target[512];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) return "fd " + std::to_string(fd);
    target[length] = '\0';
    const char* base = std::strrchr(target, '/');
    return base ? base + 1 : target;
}

std::string describe_point(const Run& r, int thread) {
    const Process& p = r.procs[thread];
    std::string text = thread_token(r.s, thread) + " " + p.pending.call;
    if (p.pending.name[0]) {
        text += std::string(" ") + p.pending.name;
        if (p.pending.name2[0]) text += std::string(" -> ") + p.pending.name2;
    } else if (p.pending.sleep_ns >= 0) {
        text += " " + std::to_string(p.pending.sleep_ns / 1000) + " us";
    } else if (p.pending.fd >= 0) {
        text += " " + fd_name(p.pid, p.pending.fd);
    }
    return text;
}

// The editor's steps: an in-place edit is one write through the name; a
// save is a new file written beside, then renamed over the name.
void editor_step(Run& r) {
    std::string dir = seen_through(r, r.o.editor_through, 0);
    std::string path = dir + "/" + data_name(1);
    std::string content;
    if (r.s.editor == Editor::in_place) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (read_file(path, &content) && fd >= 0) {
            std::size_t at = content.find(EDIT_FROM);
            if (at != std::string::npos &&
                pwrite(fd, EDIT_TO, std::strlen(EDIT_TO), static_cast<off_t>(at)) ==
                    static_cast<ssize_t>(std::strlen(EDIT_TO)))
                r.editor.edited = true;
        }
        if (fd >= 0) close(fd);
        if (r.trace) r.lines.push_back("E edits vuro001.vrx in place");
    } else if (r.editor.steps_done == 0) {
        if (read_file(path, &content)) write_file(dir + "/" + SAVE_NAME, edited(content));
        if (r.trace) r.lines.push_back("E writes " + std::string(SAVE_NAME));
    } else {
        r.editor.edited = rename((dir + "/" + SAVE_NAME).c_str(), path.c_str()) == 0;
        if (r.trace) r.lines.push_back("E renames " + std::string(SAVE_NAME) + " over vuro001.vrx");
    }
    ++r.editor.steps_done;
}

// Whether the next call of `thread` looks at the edited file as the editor
// changes it: by name (lstat, stat) for a save over it, by name or through a
// descriptor (fstat, read) for an edit in place.
bool looks_at_edited_file(const Run& r, int thread) {
    const Process& p = r.procs[thread];
    const Point& call = p.pending;
    static const char* const BY_NAME[] = {"stat", "lstat", "fstatat", "statx"};
    static const char* const BY_DESCRIPTOR[] = {"fstat", "statx", "read", "pread"};
    std::string edited = data_name(1);
    if (call.name[0]) {
        if (!std::strstr(call.name, edited.c_str())) return false;
        for (const char* name : BY_NAME)
            if (std::strcmp(call.call, name) == 0) return true;
        return false;
    }
    if (r.s.editor != Editor::in_place || call.fd < 0) return false;
    bool looks = false;
    for (const char* name : BY_DESCRIPTOR)
        looks = looks || std::strcmp(call.call, name) == 0;
    return looks && fd_name(p.pid, call.fd).find(edited) != std::string::npos;
}

// What the next call of `thread` means for the window of a lost edit.
void note_window(Run& r, int thread) {
    if (r.s.editor == Editor::none) return;
    const Point& call = r.procs[thread].pending;
    if (looks_at_edited_file(r, thread)) r.last_look[thread] = r.step;
    if (std::strncmp(call.call, "rename", 6) == 0 && data_name(1) == call.name2) {
        r.window_from[thread] = r.last_look[thread];
        r.window_to[thread] = r.step;
    }
}

// A run left awake at its point while the clock moves on by more than the
// mark's wait is held as long as a long pause would hold it (see `paused`).
constexpr std::int64_t HELD_TOO_LONG = 500 * MILLISECOND;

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

void go(Run& r, int step) {
    int thread = step & ~PAUSED;
    ++r.step;
    if (step & PAUSED) {
        r.now += LONG_PAUSE;
        r.paused = true;
        if (r.trace)
            r.lines.push_back("(a pause of " + std::to_string(LONG_PAUSE / NANOSECONDS) + " s)");
    }
    if (thread == editor_thread(r.s)) {
        editor_step(r);
        if (on_share(r.o)) let_server_clock_tick();
        if (r.editor.edited && r.edit_step < 0) r.edit_step = r.step;
        if (r.s.tick_ns) {
            struct stat st;
            if (lstat((r.dir + "/" + data_name(1)).c_str(), &st) == 0)
                stamp(r, st.st_ino, r.s.editor == Editor::in_place);
            stamp_new_files(r);
        }
        return;
    }
    if (thread == kill_thread(r.s)) {
        Process& a = r.procs[0];
        if (r.trace) r.lines.push_back("A killed (SIGKILL) before: " + describe_point(r, 0));
        kill(a.pid, SIGKILL);
        a.state = State::killed;
        r.killed = true;
        await_point(r, 0);
        return;
    }
    Process& p = r.procs[thread];
    if (r.trace) r.lines.push_back(describe_point(r, thread));
    bool sleep = p.pending.sleep_ns >= 0;
    if (sleep) r.now = std::max(r.now, p.wake_ns);
    note_window(r, thread);
    std::uint64_t inode = 0;
    bool content = false;
    bool changes = r.s.tick_ns && changed_by(r, thread, &inode, &content);
    bool stamps_server = on_share(r.o) && !stamps_nothing(p.pending.call);
    Go reply{r.now - VIRTUAL_START};
    if (send(p.socket, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) {
        p.state = State::hung;
        return;
    }
    await_point(r, thread);
    if (stamps_server) let_server_clock_tick();
    if (r.s.tick_ns) {
        if (changes) stamp(r, inode, content);
        stamp_new_files(r);
    }
    if (!sleep) r.now += r.s.call_ns;
}

void end_processes(Run& r) {
    for (int i = 0; i < r.s.run_count; ++i) {
        Process& p = r.procs[i];
        if (p.socket >= 0) close(p.socket);
        p.socket = -1;
        if (p.state == State::at_point || p.state == State::hung) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
        }
    }
    if (r.lock_holder >= 0) close(r.lock_holder);
    if (r.mark_holder >= 0) close(r.mark_holder);
    r.lock_holder = r.mark_holder = -1;
}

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

bool leftover_as_it_was(const Run& r) {
    std::string temp = r.dir + "/" + TEMP_NAME;
    struct stat st;
    if (lstat(temp.c_str(), &st) != 0) return false;
    std::string content;
    char target[64];
    switch (r.s.leftover) {
    case Leftover::writable:
    case Leftover::read_locked:
    case Leftover::marked:
        return S_ISREG(st.st_mode) && read_file(temp, &content) && content == "leftover\n";
    case Leftover::read_only:
        return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0444 && read_file(temp, &content) &&
               content == "leftover\n";
    case Leftover::symlink: {
        ssize_t length = readlink(temp.c_str(), target, sizeof target);
        return S_ISLNK(st.st_mode) && length == 7 && std::memcmp(target, "nowhere", 7) == 0;
    }
    case Leftover::fifo:
        return S_ISFIFO(st.st_mode);
    case Leftover::directory:
        return S_ISDIR(st.st_mode);
    default:
        return false;
    }
}

std::string form_label(const Forms& f, const std::string& content) {
    std::string label = f.edited.count(content) ? "edited-" : "";
    if (content == f.original || content == edited(f.original)) return label + "original";
    if (f.upgraded.count(content)) return label + "upgraded";
    return label + "converted";
}

// The checks after every schedule; "" when each held.
std::string check(Run& r, Outcome* outcome) {
    std::string faults;
    auto fault = [&](const std::string& text) { faults += "  " + text + "\n"; };
    std::string summary;
    bool went_through = false;
    bool met_leftover = false;
    bool refused = leftover_refused(r.s) && !r.o.any_leftover_removable;
    for (int number = 0; number < r.s.files; ++number) {
        const Forms& f = r.forms[static_cast<std::size_t>(number)];
        std::string name = data_name(number), content;
        struct stat st;
        std::string path = r.dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0) {
            fault(name + " is gone");
            summary += name + ":gone ";
            continue;
        }
        if (!S_ISREG(st.st_mode) || !read_file(path, &content)) {
            fault(name + " is no longer a readable regular file");
            continue;
        }
        if (!f.allowed.count(content)) {
            fault(name + " holds " + std::to_string(content.size()) +
                  " bytes that are neither its content nor its conversion" +
                  (content.empty() ? " (empty)" : "") + ", mode " +
                  std::to_string(st.st_mode & 0777));
            summary += name + ":broken ";
            continue;
        }
        summary += name + ":" + form_label(f, content) + " ";
        if (number == 1 && r.editor.edited && !f.edited.count(content)) {
            // Lost inside the window rename cannot close: after the last
            // look of the run that renamed onto the name, before its rename.
            bool in_window = false;
            for (int i = 0; i < r.s.run_count; ++i)
                in_window =
                    in_window || (r.renamed_onto[i].count(name) && r.window_from[i] < r.edit_step &&
                                  r.edit_step < r.window_to[i]);
            if (in_window)
                summary += "(edit lost in the window) ";
            else
                fault(name + ": the edit made at step " + std::to_string(r.edit_step) +
                      " is lost, outside the window between a run's last look at the file and "
                      "its rename");
        }
        bool saved_over = number == 1 && r.s.editor == Editor::rename_save && r.editor.edited;
        bool downgrades = false;
        for (int i = 0; i < r.s.run_count; ++i)
            downgrades = downgrades || std::strcmp(r.s.runs[i], "-r") == 0;
        for (int i = 0; i < r.s.run_count; ++i) {
            const Process& p = r.procs[i];
            std::vector<std::string> listed = listed_names(p.out_path);
            bool lists = std::find(listed.begin(), listed.end(), name) != listed.end();
            // A killed run's listing, held until it ends, is lost with it.
            if (r.renamed_onto[i].count(name) && !lists && p.state != State::killed)
                fault("run " + thread_token(r.s, i) + " replaced " + name + " but did not list it");
            bool succeeded =
                p.state == State::exited && WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0;
            if (!succeeded || !lists || saved_over || *r.s.runs[i] != '\0') continue;
            if (!downgrades && !f.upgraded.count(content))
                fault("run " + thread_token(r.s, i) + " listed " + name +
                      " and ended with status 0, but the file is not upgraded");
            bool anyone_renamed = false;
            for (int j = 0; j < r.s.run_count; ++j)
                anyone_renamed = anyone_renamed || r.renamed_onto[j].count(name);
            if (downgrades && !anyone_renamed && content == f.original)
                fault("run " + thread_token(r.s, i) + " listed " + name +
                      " and ended with status 0, but nothing converted it");
        }
    }
    for (int i = 0; i < r.s.run_count; ++i) {
        const Process& p = r.procs[i];
        std::string who = "run " + thread_token(r.s, i);
        if (p.state == State::hung) fault(who + " reached no further point: blocked or hung");
        if (p.state != State::exited) continue;
        if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) > 1) {
            fault(who + " ended with status " + std::to_string(p.status));
            continue;
        }
        std::string err;
        read_file(p.err_path, &err);
        if (WEXITSTATUS(p.status) == 1 && err.empty())
            fault(who + " ended with status 1 and no error line");
        if (WEXITSTATUS(p.status) == 0 && !err.empty())
            fault(who + " ended with status 0 and an error line");
        std::size_t listed = listed_names(p.out_path).size();
        summary += thread_token(r.s, i) + ":" + std::to_string(WEXITSTATUS(p.status)) + "/" +
                   std::to_string(listed) + " ";
        bool through = WEXITSTATUS(p.status) == 0 && listed == static_cast<std::size_t>(r.s.files);
        went_through = went_through || through;
        if (only_runs_meet(r.s)) {
            // Runs that meet stay out of each other: a run refuses before it
            // lists anything, or goes through every file. A run held past
            // the mark's wait may find its next claim taken by a run that
            // started meanwhile, and stop there.
            if (WEXITSTATUS(p.status) == 0 && !through)
                fault(who + " ended with status 0 but went through " + std::to_string(listed) +
                      " of the " + std::to_string(r.s.files) + " files");
            if (WEXITSTATUS(p.status) == 1 && listed > 0 && !r.paused)
                fault(who + " stopped half way: it listed " + std::to_string(listed) +
                      " files and ended with status 1");
        }
        // A leftover no run may remove is met at the first conversion, or,
        // read-only under a mark another run holds, taken for another
        // user's run at work: a run that goes on past it has taken it for
        // what it is not.
        if (refused && (WEXITSTATUS(p.status) != 1 || listed > 1))
            fault(who + " ended with status " + std::to_string(WEXITSTATUS(p.status)) +
                  " having listed " + std::to_string(listed) +
                  " files: a leftover nobody may remove is met at the first file");
        met_leftover = met_leftover || listed == 1;
    }
    // Somebody meets it there, the first to mark its pass at least: a run
    // that stops before it with nobody else at work has taken it for a run.
    if (refused && !r.killed && !met_leftover)
        fault("no run met the leftover at its first file: each stopped as if another run "
              "were at work");
    // Somebody goes through: a run, or a leftover nobody holds, keeps the
    // others out only while somebody works.
    bool all_ended = true;
    for (int i = 0; i < r.s.run_count; ++i)
        all_ended = all_ended && r.procs[i].state == State::exited;
    if (only_runs_meet(r.s) && all_ended && !went_through) fault("no run went through the files");
    // Nobody who may only read the directory keeps every run out.
    if ((r.s.leftover == Leftover::read_locked || r.s.leftover == Leftover::marked) && all_ended &&
        !went_through)
        fault("no run went through");
    struct stat st;
    bool temp_there = lstat((r.dir + "/" + TEMP_NAME).c_str(), &st) == 0;
    if (temp_there && !r.killed && !(r.s.leftover != Leftover::none && leftover_as_it_was(r)))
        fault("temp.vrx is left behind");
    summary += temp_there ? "temp.vrx" : "";
    if (r.s.editor == Editor::rename_save && r.editor.steps_done == 2 && !r.editor.edited)
        fault("the editor's save could not be renamed into place");
    outcome->summary = summary;
    return faults;
}

// The scenario's later run, alone and without the preload library, through
// the last run's path: it must convert each file as the tool alone converts
// what the server holds.
std::string run_afterwards(const Run& r) {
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
        if (after != converted(r.o, number, held, r.s.afterwards))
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

// A choice drawn at random: a preemption about once in PREEMPTION_ODDS
// choices while the bound allows, so that the K preemptions of a drawn
// schedule fall anywhere in the runs; a free choice half the time.
constexpr unsigned PREEMPTION_ODDS = 60;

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

// Runs one schedule: the steps of `prefix` first (run indices, one per
// step), then, at each choice, the first option within the bound.
Outcome run_schedule(const Options& o, const Scenario& s, const std::vector<Forms>& forms,
                     const std::vector<int>& forced, const std::vector<std::size_t>& prefix,
                     bool trace, std::mt19937* draw = nullptr) {
    Run r{o,
          s,
          forms,
          next_directory(o),
          o.scratch + "/out",
          {},
          {},
          VIRTUAL_START,
          -1,
          false,
          {},
          {},
          trace,
          {}};
    r.editor.kind = s.editor;
    Outcome outcome;
    if (!setup_directory(r)) {
        outcome.verdict = "  the scenario's directory could not be made\n";
        return outcome;
    }
    if (on_share(o)) {
        forget_client_caches();
        let_server_clock_tick();
    }
    struct timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    std::int64_t base = real.tv_sec * NANOSECONDS + real.tv_nsec;
    if (s.tick_ns) {
        // The runs start late in a tick, the same for every schedule, so that
        // a few of the tool's pauses take the clock into the next one.
        base += 2 * s.tick_ns - base % s.tick_ns - TICK_LEFT_AT_START;
        stamp_table->count = 0;
        stamp_new_files(r);
    }
    for (int i = 0; i < s.run_count; ++i)
        if (!start_process(r, i, base)) {
            outcome.verdict = "  a run could not be started\n";
            end_processes(r);
            return outcome;
        }
    int current = -1, preemptions = 0;
    std::string stop;
    for (int step = 0;; ++step) {
        std::vector<Option> options;
        bool busy = could_go_on(r, current);
        // Where calls take time, a sleeper whose wake the clock has passed
        // goes before the next call of a busy run, as the system wakes it:
        // anything else there is a preemption.
        int due = s.call_ns > 0 && busy ? first_to_wake(r) : -1;
        if (due >= 0 && (due == current || r.procs[due].wake_ns > r.now)) due = -1;
        if (due >= 0)
            options.push_back({due, 0});
        else if (busy)
            options.push_back({current, 0});
        // Where nobody can go on, the clock moves to the first wake: waking a
        // later sleeper first, or any sleeper while another could go on, is
        // a preemption (its sleep ended before the other's next call).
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
        if (options.empty()) break;
        if (step >= STEP_LIMIT) {
            stop = "  more than " + std::to_string(STEP_LIMIT) + " points: a hang\n";
            break;
        }
        std::size_t chosen = 0;
        if (static_cast<std::size_t>(step) < forced.size()) {
            while (chosen < options.size() &&
                   options[chosen].thread != forced[static_cast<std::size_t>(step)])
                ++chosen;
            if (chosen == options.size()) {
                stop = "  the schedule to replay names a process that cannot go at step " +
                       std::to_string(step) + "\n";
                break;
            }
        } else if (options.size() > 1 && outcome.choices.size() < prefix.size()) {
            chosen = prefix[outcome.choices.size()];
        } else {
            while (chosen < options.size() && preemptions + options[chosen].cost > o.bound)
                ++chosen;
            // Past a replayed schedule that spent more than the bound: its
            // free choices.
            if (chosen == options.size()) chosen = 0;
            if (draw) chosen = drawn_option(options, preemptions, o.bound, draw, chosen);
        }
        if (options.size() > 1) outcome.choices.push_back({options, chosen, preemptions});
        preemptions += options[chosen].cost;
        note_held(r, options[chosen].thread & ~PAUSED);
        current = options[chosen].thread & ~PAUSED;
        outcome.threads.push_back(options[chosen].thread);
        go(r, options[chosen].thread);
    }
    end_processes(r);
    outcome.verdict = stop + check(r, &outcome);
    if (stop.empty()) outcome.verdict += run_afterwards(r);
    outcome.trace = r.lines;
    return outcome;
}

// The next schedule depth first: the deepest choice with an option left
// within the bound takes it.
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

// Prints the broken schedule's steps. Locally they come from a traced
// replay, which also shows that the schedule replays alike; on a share,
// where the clients' caches run on real time, the schedule was traced as it
// ran, and its own steps and outputs are printed before the replay.
void report(const Options& o, const Scenario& s, const std::vector<Forms>& forms,
            const Outcome& found) {
    std::printf("\nscenario %s: a schedule breaks the invariant\n%s", s.name,
                found.verdict.c_str());
    std::printf("  replay: scripts/explore.sh --tool %s -- --scenario %s%s%s --replay '%s'\n",
                o.tool.c_str(), s.name, o.fault.empty() ? "" : " --fault ", o.fault.c_str(),
                schedule_text(s, found.threads).c_str());
    bool traced_as_it_ran = !found.trace.empty();
    if (traced_as_it_ran) print_outputs(o, s);
    Outcome traced = run_schedule(o, s, forms, found.threads, {}, true);
    if (!traced_as_it_ran) print_outputs(o, s);
    const Outcome& shown = traced_as_it_ran ? found : traced;
    if (o.verbose || traced.verdict != found.verdict) {
        std::printf("  steps:\n");
        for (const std::string& line : shown.trace)
            std::printf("    %s\n", line.c_str());
    } else {
        // The steps around each switch of process: where the schedule matters.
        std::printf("  steps around each switch:\n");
        for (std::size_t i = 0; i < shown.trace.size(); ++i) {
            bool near = false;
            for (std::size_t j = i > 2 ? i - 2 : 0; j <= i + 2 && j + 1 < shown.threads.size(); ++j)
                near = near || (shown.threads[j] & ~PAUSED) != shown.threads[j + 1];
            if (near || shown.trace.size() < 60)
                std::printf("    %4zu %s\n", i, shown.trace[i].c_str());
        }
    }
    if (traced.verdict != found.verdict)
        std::printf("  (the replay ended otherwise:)\n%s", traced.verdict.c_str());
}

bool selected(const Options& o, const Scenario& s) {
    if (s.run_count > o.max_runs) return false;
    std::string name = "," + std::string(s.name) + ",";
    if (("," + o.except + ",").find(name) != std::string::npos) return false;
    if (o.only.empty()) return !s.afterwards || on_share(o);
    return ("," + o.only + ",").find(name) != std::string::npos;
}

// Explores one scenario; true when every schedule held.
bool explore(const Options& o, const Scenario& s) {
    std::vector<Forms> forms = forms_of(o, s);
    auto started = std::chrono::steady_clock::now();
    if (!o.replay.empty()) {
        std::vector<int> threads;
        if (!parse_schedule(s, o.replay, &threads)) {
            std::fprintf(stderr, "explore: cannot read the schedule '%s'\n", o.replay.c_str());
            return false;
        }
        Outcome outcome = run_schedule(o, s, forms, threads, {}, true);
        for (const std::string& line : outcome.trace)
            std::printf("    %s\n", line.c_str());
        print_outputs(o, s);
        std::printf("  final: %s\n%s", outcome.summary.c_str(),
                    outcome.verdict.empty() ? "  every check held\n" : outcome.verdict.c_str());
        return outcome.verdict.empty();
    }
    std::vector<std::size_t> prefix;
    std::map<std::string, long> outcomes;
    long schedules = 0, broken = 0;
    std::size_t longest = 0;
    bool complete = true;
    const char* stopped = "";
    std::mt19937 draw(o.seed);
    for (;;) {
        Outcome outcome =
            run_schedule(o, s, forms, {}, prefix, on_share(o), o.random ? &draw : nullptr);
        ++schedules;
        longest = std::max(longest, outcome.threads.size());
        ++outcomes[outcome.verdict.empty() ? outcome.summary : "BROKEN " + outcome.summary];
        if (!outcome.verdict.empty()) {
            if (broken == 0) report(o, s, forms, outcome);
            ++broken;
            if (o.stop_at_first) break;
        }
        if (o.random > 0) {
            if (schedules >= o.random) break;
            complete = false;
            continue;
        }
        if (!next_prefix(o, outcome, &prefix)) break;
        bool out_of_time =
            o.time_limit > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
                o.time_limit;
        if ((o.limit > 0 && schedules >= o.limit) || out_of_time) {
            complete = false;
            stopped = out_of_time ? " (time limit)" : " (first)";
            break;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-28s K=%d  %6ld schedules%s  %3zu outcomes  %5zu points  %7.1f s  %s\n", s.name,
                o.bound, schedules,
                complete   ? ""
                : o.random ? " (random)"
                           : stopped,
                outcomes.size(), longest, seconds,
                broken ? ("BROKEN: " + std::to_string(broken)).c_str() : "ok");
    if (o.verbose)
        for (const auto& [summary, count] : outcomes)
            std::printf("    %6ld  %s\n", count, summary.c_str());
    std::fflush(stdout);
    return broken == 0;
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
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--tool")
            o.tool = value();
        else if (arg == "--preload")
            o.preload = value();
        else if (arg == "--bound")
            o.bound = std::atoi(value().c_str());
        else if (arg == "--scenario")
            o.only = value();
        else if (arg == "--limit")
            o.limit = std::atol(value().c_str());
        else if (arg == "--max-runs")
            o.max_runs = std::atoi(value().c_str());
        else if (arg == "--fault")
            o.fault = value();
        else if (arg == "--scratch")
            o.scratch = value();
        else if (arg == "--replay")
            o.replay = value();
        else if (arg == "--stop-at-first")
            o.stop_at_first = true;
        else if (arg == "--random")
            o.random = std::atol(value().c_str());
        else if (arg == "--seed")
            o.seed = static_cast<unsigned>(std::atol(value().c_str()));
        else if (arg == "--except")
            o.except = value();
        else if (arg == "--preempt-at")
            o.preempt_at = value();
        else if (arg == "--any-leftover-removable")
            o.any_leftover_removable = true;
        else if (arg == "--time-limit")
            o.time_limit = std::atof(value().c_str());
        else if (arg == "--verbose")
            o.verbose = true;
        else if (arg == "--through")
            o.through = value();
        else if (arg == "--editor-through")
            o.editor_through = value();
        else if (arg == "--list") {
            for (const Scenario& s : SCENARIOS)
                std::printf("%s\n", s.name);
            return 0;
        } else
            return usage();
    }
    if (o.tool.empty() || o.preload.empty()) return usage();
    // The runs start in the scenario's directory: the paths must not be relative.
    for (std::string* path : {&o.tool, &o.preload}) {
        char* absolute = realpath(path->c_str(), nullptr);
        if (!absolute) {
            std::fprintf(stderr, "explore: %s: %s\n", path->c_str(), std::strerror(errno));
            return 2;
        }
        *path = absolute;
        std::free(absolute);
    }
    mkdir(o.scratch.c_str(), 0755);
    if (!map_stamp_table(o.scratch + "/stamps")) {
        std::fprintf(stderr, "explore: could not map %s/stamps\n", o.scratch.c_str());
        return 2;
    }
    bool held = true;
    int explored = 0;
    for (const Scenario& s : SCENARIOS) {
        if (!selected(o, s)) continue;
        ++explored;
        held = explore(o, s) && held;
    }
    if (explored == 0) return usage();
    return held ? 0 : 1;
}
