// Each run is a child process of the explorer, started with the preload
// library and a socket to it; at each point it sends the call it is about
// to make and waits for a go. Between two points a run goes alone, so the
// choices of who goes are the whole of a schedule.
//
// What it keeps true: a run's state is `at_point` only while it waits at a
// point whose request has been read; every process started is waited for
// (end_processes), and the explorer's holds are closed with the schedule.
#include "processes.h"

#include "scenarios.h"
#include "shares.h"
#include "stamps.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace explorer {

namespace {

// The child's side: its streams to the run's files, its control socket and
// clocks in its environment, then the tool.
[[noreturn]] void exec_run(const Run& r, int index, int socket, std::int64_t realtime_base) {
    const Process& p = r.procs[index];
    int in = open("/dev/null", O_RDONLY);
    int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    int control = fcntl(socket, F_DUPFD, 10); // without close-on-exec
    if (chdir(seen_through(r, r.o.through, index).c_str()) != 0) _exit(126);
    setenv(SCHEDULE_FD_VARIABLE, std::to_string(control).c_str(), 1);
    setenv(SCHEDULE_REALTIME_VARIABLE, std::to_string(realtime_base).c_str(), 1);
    if (!r.o.fault.empty()) setenv(SCHEDULE_FAULT_VARIABLE, r.o.fault.c_str(), 1);
    if (r.s.tick_ns) {
        int stamps = fcntl(r.x.stamps_fd, F_DUPFD, 10); // without close-on-exec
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

// Reads the next request of run `index`, or sees it end.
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

void go_editor(Run& r) {
    editor_step(r);
    if (on_share(r.o)) let_server_clock_tick();
    if (r.editor.edited && r.edit_step < 0) r.edit_step = r.step;
    if (r.s.tick_ns) {
        struct stat st;
        if (lstat((r.dir + "/" + data_name(1)).c_str(), &st) == 0)
            stamp(r, st.st_ino, r.s.editor == Editor::in_place);
        stamp_new_files(r);
    }
}

void go_kill(Run& r) {
    Process& a = r.procs[0];
    if (r.trace) r.lines.push_back("A killed (SIGKILL) before: " + describe_point(r, 0));
    kill(a.pid, SIGKILL);
    a.state = State::killed;
    r.killed = true;
    await_point(r, 0);
}

// Run `thread` makes its pending call and comes to its next point; the
// file system's stamps follow what the call changed.
void go_run(Run& r, int thread) {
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

} // namespace

bool start_process(Run& r, int index, std::int64_t realtime_base) {
    Process& p = r.procs[index];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    p.out_path = r.out + "/" + thread_token(r.s, index) + ".out";
    p.err_path = r.out + "/" + thread_token(r.s, index) + ".err";
    std::fflush(nullptr);
    p.pid = fork();
    if (p.pid < 0) return false;
    if (p.pid == 0) exec_run(r, index, pair[1], realtime_base);
    close(pair[1]);
    p.socket = pair[0];
    p.state = State::at_point;
    await_point(r, index);
    return true;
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
    if (thread == editor_thread(r.s))
        go_editor(r);
    else if (thread == kill_thread(r.s))
        go_kill(r);
    else
        go_run(r, thread);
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
        text += ' ';
        text += std::to_string(p.pending.sleep_ns / 1000);
        text += " us";
    } else if (p.pending.fd >= 0) {
        text += ' ';
        text += fd_name(p.pid, p.pending.fd);
    }
    return text;
}

} // namespace explorer
