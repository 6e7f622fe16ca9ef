// Runs the built tool in scratch directories and looks at what it left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

struct ToolRun {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    long max_rss_kib = 0; // peak resident memory of the process
};

struct RunOptions {
    long file_size_limit = -1;         // RLIMIT_FSIZE in bytes, -1 for none
    long open_file_limit = -1;         // RLIMIT_NOFILE, -1 for none
    bool stdout_closed = false;        // standard output is a pipe nobody reads
    const char* stdout_path = nullptr; // standard output goes to this file
    int stdout_fd = -1;                // standard output is this descriptor, kept by the caller
    int gate_fd = -1;                  // the tool starts once it has read a byte from here
    int timeout_ms = 60000;            // the run is killed after this long without output
    const char* fail = nullptr;        // system calls made to fail (see failing_calls.cpp)
    // Another user to run the tool as (the test runs as root): the
    // supplementary groups, the group and the user, set in that order.
    uid_t uid = static_cast<uid_t>(-1); // -1: the test's own user
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups = {};
};

// A run going on in the background.
struct StartedRun {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int timeout_ms = 0;
};

// True when the tool is a Windows program (vrxport.exe) run through
// VRXPORT_RUNNER, under Wine, where Linux-only facilities such as resource
// limits do not apply.
bool tool_is_foreign();

// True when the tool runs through VRXPORT_RUNNER at all: a Windows program
// under Wine, or a Linux program of another processor under qemu-user. The
// latter makes real Linux system calls, limits and signals included, but no
// preload library reaches it.
bool tool_is_emulated();

// True when RunOptions::fail can take effect: the tool is a native Linux
// program into which the test's preload library can be loaded.
bool can_fail_calls();

// True when `dir` is on NFS or SMB, which a few tests play on a local file
// system and so cannot run there.
bool is_network_share(const std::string& dir);
bool is_smb_share(const std::string& dir);

// A fixture with a fresh scratch directory, removed afterwards.
class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    ToolRun run(const std::vector<std::string>& args = {}, const RunOptions& options = {});
    // `run` in two halves: `start` returns at once, `finish` collects the
    // output and waits for the end (and may come after a kill).
    StartedRun start(const std::vector<std::string>& args = {}, const RunOptions& options = {});
    static ToolRun finish(StartedRun& started);
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes);
    std::string get(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Waits until temp.vrx has at least `size` bytes, a conversion under way,
    // or until 30 seconds have passed.
    void wait_for_temp_file(long size) const;
    // Every file in the directory, sorted by name.
    std::vector<std::string> list() const;
    // Mounts a tmpfs of `size` ("size=256m") on the scratch directory where
    // that is possible (as root, tool native), for tests that convert a lot
    // and care about processes rather than storage. Unmounted afterwards.
    void use_tmpfs(const char* size);

    std::string dir;
    bool mounted = false;
};

// A body of 64 MiB of lines with bare LF ends, which the tool gives a CR
// each: a conversion long enough to be caught under way.
std::string large_body();

// Standard output of a run that lists `names`: the banner, then the names.
std::string listing(const std::vector<std::string>& names);

extern const char BANNER_LINE[];
extern const char USAGE_LINES[];
