/*
 * Runs the tool under test as a child process in a scratch directory and gathers its output, exit
 * status and peak memory. A run is forked with its output redirected, and the child sets up its
 * own surroundings before it execs the tool. The parent then empties the pipes, reaps the child
 * and fills in a ToolRun. Which program runs, and through which runner, comes from the
 * environment, and the same variables decide which abilities a test may count on. The scratch
 * directory exists from SetUp to TearDown, and the file helpers work inside it.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A const array at namespace scope has internal linkage by default; the extern declarations in
// harness.h are what let other test sources link to these two.
const char BANNER_LINE[] = "vrxport - VURO data file header converter (VER200 <-> VER210)\r\n";
const char USAGE_LINES[] = "Usage: vrxport [-r]\r\nNo option : VERE200-->VER210\r\n"
                           "-r : VERE210-->VER200\r\n";

namespace {

// Splits on whitespace alone, with no quoting: "qemu -L /x" gives three words, and a path
// containing a space would be cut in two. Null gives an empty list.
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::vector<std::string> command_for(const std::vector<std::string>& args) {
    std::vector<std::string> command = split_words(std::getenv("VRXPORT_RUNNER"));
    const char* tool = std::getenv("VRXPORT_TOOL");
    command.push_back(tool ? tool : "vrxport");
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Sets the soft and hard limits alike. A negative value keeps the inherited limit.
void set_limit(int resource, long value) {
    if (value < 0) return;
    struct rlimit limit = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    setrlimit(resource, &limit);
}

// Takes on the identity the run asks for. The groups come first: once the
// user has changed, they can no longer be set.
void become_user(const RunOptions& options) {
    if (options.uid == static_cast<uid_t>(-1)) return;
    if (setgroups(options.groups.size(), options.groups.data()) != 0 || setgid(options.gid) != 0 ||
        setuid(options.uid) != 0)
        _exit(126);
}

// Runs in the forked child and must leave through exec or _exit: a plain exit would flush stdio
// buffers and run exit handlers copied from the test process. Status 126 means the setup failed,
// 127 that the program could not be executed.
[[noreturn]] void exec_child(const std::string& dir, const std::vector<std::string>& command,
                             const RunOptions& options, int out_fd, int err_fd) {
    // Must come before closefrom, which closes the gate too. End of file opens the gate as well,
    // since only an interrupted read is repeated.
    if (options.gate_fd >= 0) {
        char byte;
        while (read(options.gate_fd, &byte, 1) < 0 && errno == EINTR) {
        } // the parent releases every waiting run with one write
    }
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    closefrom(STDERR_FILENO + 1);
    // An ignored signal stays ignored across exec, so the default action is restored here for the
    // tool.
    signal(SIGPIPE, SIG_DFL);
    // Before the directory is entered, so that the run reaches it as that user would.
    become_user(options);
    if (chdir(dir.c_str()) != 0) _exit(126);
    set_limit(RLIMIT_FSIZE, options.file_size_limit);
    set_limit(RLIMIT_NOFILE, options.open_file_limit);
    // Set after the fork, so the test process and its later runs keep their own environment.
    if (options.fail) {
        setenv("LD_PRELOAD", FAILING_CALLS_PATH, 1);
        setenv("VRXPORT_FAIL", options.fail, 1);
    }
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Collects both pipes until they close or the run takes too long.
void drain(int out_fd, int err_fd, ToolRun& result, pid_t child, int timeout_ms) {
    // poll skips negative descriptors, so a run without a stdout pipe is served by the same loop.
    // The timeout starts afresh at each poll: with 60000 ms, a tool that prints every 50 seconds
    // is never killed.
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 0;
    for (auto& fd : fds)
        open_count += fd.fd >= 0;
    while (open_count > 0) {
        if (poll(fds, 2, timeout_ms) == 0) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "the tool did not finish in time";
            break;
        }
        // A hang-up also sets revents. What is left in the pipe is read first, and the read that
        // returns 0 then closes that end.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
}

// Returns 0 whether or not the removal worked, because any other value would stop nftw's walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    chmod(path, 0700);
    remove(path);
    return 0;
}

} // namespace

bool tool_is_emulated() {
    const char* runner = std::getenv("VRXPORT_RUNNER");
    return runner && *runner;
}

bool tool_is_foreign() {
    const char* tool = std::getenv("VRXPORT_TOOL");
    const std::string name = tool ? tool : "";
    return tool_is_emulated() && name.ends_with(".exe");
}

bool can_fail_calls() {
#if defined(__SANITIZE_ADDRESS__)
    return false; // the sanitizer runtime must come first in the tool
#else
    return !tool_is_emulated();
#endif
}

namespace {

// Cut to 32 bits because f_type may be a signed or wider type, and a magic number with its top bit
// set could otherwise be sign-extended and match nothing. Failure gives 0, which equals none of
// the types compared here.
std::uint32_t file_system_type(const std::string& dir) {
    struct statfs fs;
    return statfs(dir.c_str(), &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type) : 0;
}

} // namespace

bool is_smb_share(const std::string& dir) {
    std::uint32_t type = file_system_type(dir);
    return type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
}

bool is_network_share(const std::string& dir) {
    return file_system_type(dir) == NFS_SUPER_MAGIC || is_smb_share(dir);
}

void ToolTest::SetUp() {
    // The tool keeps a signal its caller ignores, and a suite started in the
    // background of a shell would have SIGINT ignored: each test starts from
    // the default actions, and a test that wants one ignored says so.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        signal(signal_number, SIG_DFL);
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vrxport-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so the pattern becomes the directory's name. On failure
    // the assertion leaves `dir` empty, and TearDown then removes nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir = pattern;
}

void ToolTest::TearDown() {
    // A mount point cannot be removed, so the unmount comes first. The walk visits contents before
    // their directory and does not follow symbolic links.
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Call it before writing files, as the mount hides what the directory already holds. If mounting
// fails, the test carries on in the plain directory.
void ToolTest::use_tmpfs(const char* size) {
    if (geteuid() == 0 && !tool_is_foreign() && !mounted)
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
}

ToolRun ToolTest::run(const std::vector<std::string>& args, const RunOptions& options) {
    StartedRun started = start(args, options);
    return finish(started);
}

StartedRun ToolTest::start(const std::vector<std::string>& args, const RunOptions& options) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    int out_fd = out_pipe[1];
    // The first option that is set wins: closed, then path, then descriptor. In each case the
    // pipe's read end is closed and marked -1, so `out` stays empty.
    if (options.stdout_closed) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    } else if (options.stdout_path) {
        out_fd = open(options.stdout_path, O_WRONLY | O_CLOEXEC);
    } else if (options.stdout_fd >= 0) {
        out_fd = options.stdout_fd;
    }
    if (out_fd != out_pipe[1] && out_pipe[0] >= 0) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    StartedRun started;
    started.pid = fork();
    if (started.pid == 0) exec_child(dir, command_for(args), options, out_fd, err_pipe[1]);
    // The parent's write ends have to go, or drain would never see end of file. The caller's own
    // stdout_fd is left open.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (out_fd != out_pipe[1] && out_fd != options.stdout_fd) close(out_fd);
    started.out_fd = out_pipe[0];
    started.err_fd = err_pipe[0];
    started.timeout_ms = options.timeout_ms;
    return started;
}

// The pipes are drained before the wait, since a tool blocked on a full pipe would never exit. A
// run killed by SIGKILL (9) is reported as 137.
ToolRun ToolTest::finish(StartedRun& started) {
    ToolRun result;
    drain(started.out_fd, started.err_fd, result, started.pid, started.timeout_ms);
    int wait_status = 0;
    struct rusage usage = {};
    while (wait4(started.pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.max_rss_kib = usage.ru_maxrss;
    // The pid is reaped and may be reused, so the handle is reset.
    started = StartedRun{};
    return result;
}

void ToolTest::put(const std::string& name, const std::string& bytes) {
    std::ofstream file(path(name), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << name;
}

// A missing file reads as an empty string; use `exists` to tell the two apart.
std::string ToolTest::get(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool ToolTest::exists(const std::string& name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
}

// Running out of time is not reported, so the caller has to check what it relies on.
void ToolTest::wait_for_temp_file(long size) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st;
    while ((lstat(path("temp.vrx").c_str(), &st) != 0 || st.st_size < size) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Subdirectories and hidden names are included. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> ToolTest::list() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only whole lines are added, so the body ends in LF and slightly overshoots: 1198373 lines of 56
// bytes make 67108888, 24 more than 64 MiB.
std::string large_body() {
    std::string line = "a line of the body that the tool will have to give a CR\n";
    std::string body;
    body.reserve(64 << 20);
    while (body.size() < (64 << 20))
        body += line;
    return body;
}

std::string listing(const std::vector<std::string>& names) {
    std::string out = BANNER_LINE;
    for (const std::string& name : names)
        out += name + "\r\n";
    return out;
}
