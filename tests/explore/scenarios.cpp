// The scenarios, small enough that one schedule takes a few milliseconds,
// and what each sets up: the data files, the leftover temp.vrx, the editor.
// Another scenario is a line of SCENARIOS (and, for a new kind of leftover
// or third process, its setup here and what it may leave).
//
// What it keeps true: every schedule of a scenario starts from the same
// directory, byte for byte; each data file's body is its own.
#include "scenarios.h"

#include "files.h"
#include "shares.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace explorer {

namespace {

constexpr char EDIT_FROM[] = "body 1 line 2";
constexpr char EDIT_TO[] = "EDIT 1 line 2";
constexpr char SAVE_NAME[] = "vuro001.vrx.save";
constexpr char LEFTOVER_CONTENT[] = "leftover\n";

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

// A leftover a reader holds with a read lock (the explorer is the reader),
// and for `marked` the mark of a pass too, a lock on the directory.
bool make_held_leftover(Run& r, const std::string& temp) {
    if (!write_file(temp, LEFTOVER_CONTENT, 0644)) return false;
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

bool make_leftover(Run& r) {
    std::string temp = r.dir + "/" + TEMP_NAME;
    switch (r.s.leftover) {
    case Leftover::none:
        return true;
    case Leftover::writable:
        return write_file(temp, LEFTOVER_CONTENT, 0644);
    case Leftover::read_only:
        return write_file(temp, LEFTOVER_CONTENT, 0444);
    case Leftover::symlink:
        return symlink("nowhere", temp.c_str()) == 0;
    case Leftover::fifo:
        return mkfifo(temp.c_str(), 0644) == 0;
    case Leftover::directory:
        return mkdir(temp.c_str(), 0755) == 0;
    case Leftover::read_locked:
    case Leftover::marked:
        return make_held_leftover(r, temp);
    }
    return false;
}

void edit_in_place(Run& r, const std::string& path) {
    std::string content;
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
}

} // namespace

std::span<const Scenario> scenarios() {
    return SCENARIOS;
}

bool only_runs_meet(const Scenario& s) {
    return s.editor == Editor::none && !s.kill_first &&
           (s.leftover == Leftover::none || s.leftover == Leftover::writable);
}

bool leftover_refused(const Scenario& s) {
    return s.leftover == Leftover::read_only || s.leftover == Leftover::symlink ||
           s.leftover == Leftover::fifo || s.leftover == Leftover::directory;
}

bool downgrades(const Scenario& s) {
    for (int i = 0; i < s.run_count; ++i)
        if (std::strcmp(s.runs[i], "-r") == 0) return true;
    return false;
}

int editor_thread(const Scenario& s) {
    return s.run_count;
}

int kill_thread(const Scenario& s) {
    return s.run_count + 1;
}

int editor_steps(Editor kind) {
    return kind == Editor::none ? 0 : kind == Editor::in_place ? 1 : 2;
}

std::string thread_token(const Scenario& s, int thread) {
    if (thread == editor_thread(s)) return "E";
    if (thread == kill_thread(s)) return "xA";
    return std::string(1, static_cast<char>('A' + thread));
}

std::string data_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "vuro%03d.vrx", number % 1000);
    return name;
}

std::string original_content(int number) {
    std::string body;
    for (int line = 0; line < 6 + number; ++line)
        body += "body " + std::to_string(number) + " line " + std::to_string(line) + " " +
                std::string(static_cast<std::size_t>(20 + number * 7 + line),
                            static_cast<char>('a' + (number * 3 + line) % 26)) +
                "\r\n";
    return "200\r\n" + std::to_string(number * 1009 + 17) + "\r\n" + body;
}

std::string edited(const std::string& content) {
    std::string result = content;
    std::size_t at = result.find(EDIT_FROM);
    if (at != std::string::npos) result.replace(at, std::strlen(EDIT_TO), EDIT_TO);
    return result;
}

bool setup_directory(Run& r) {
    remove_tree(r.dir);
    remove_tree(r.out);
    if (mkdir(r.dir.c_str(), 0755) != 0 || mkdir(r.out.c_str(), 0755) != 0) return false;
    for (int number = 0; number < r.s.files; ++number)
        if (!write_file(r.dir + "/" + data_name(number), original_content(number))) return false;
    return make_leftover(r);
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
        return S_ISREG(st.st_mode) && read_file(temp, &content) && content == LEFTOVER_CONTENT;
    case Leftover::read_only:
        return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0444 && read_file(temp, &content) &&
               content == LEFTOVER_CONTENT;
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

// An in-place edit is one write through the name; a save is a new file
// written beside, then renamed over the name.
void editor_step(Run& r) {
    std::string dir = seen_through(r, r.o.editor_through, 0);
    std::string path = dir + "/" + data_name(1);
    std::string content;
    if (r.s.editor == Editor::in_place) {
        edit_in_place(r, path);
    } else if (r.editor.steps_done == 0) {
        if (read_file(path, &content)) write_file(dir + "/" + SAVE_NAME, edited(content));
        if (r.trace) r.lines.push_back("E writes " + std::string(SAVE_NAME));
    } else {
        r.editor.edited = rename((dir + "/" + SAVE_NAME).c_str(), path.c_str()) == 0;
        if (r.trace) r.lines.push_back("E renames " + std::string(SAVE_NAME) + " over vuro001.vrx");
    }
    ++r.editor.steps_done;
}

} // namespace explorer
