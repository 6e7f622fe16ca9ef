// Interrupted by the user: Ctrl-C, SIGTERM or SIGHUP during a conversion
// leave the data file whole, remove temp.vrx, and end the tool by that signal.
#include "harness.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using SignalTest = ToolTest;

// Under an emulator, SIGINT arrives as the console's Ctrl-C, and the process
// ends with the exit code the emulator gives it.
TEST_F(SignalTest, AnInterruptedConversionLeavesTheFileWholeAndNoTempFile) {
    const std::string small = "200\r\n1\r\nsmall\r\n";
    const std::string large = "200\r\n2\r\n" + large_body();
    const std::vector<int> signals =
        tool_is_foreign() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP};
    for (int signal_number : signals) {
        put("vuro000.vrx", small);
        put("vuro001.vrx", large);
        StartedRun started = start();
        // A temp.vrx larger than vuro000.vrx is vuro001.vrx's, under way.
        wait_for_temp_file(1 << 20);
        ASSERT_EQ(kill(started.pid, signal_number), 0);
        ToolRun result = finish(started);
        if (!tool_is_foreign()) {
            EXPECT_EQ(result.status, 128 + signal_number) << strsignal(signal_number);
        }
        EXPECT_EQ(get("vuro000.vrx"), "210 1 0\r\nsmall\r\n") << strsignal(signal_number);
        EXPECT_TRUE(get("vuro001.vrx") == large) << strsignal(signal_number);
        EXPECT_EQ(list(), (std::vector<std::string>{"vuro000.vrx", "vuro001.vrx"}))
            << strsignal(signal_number);
    }
}

// As `vrxport > log` leaves it: the names listed before the interruption are
// in the log, each once, though the listing was not due to be written yet.
TEST_F(SignalTest, AnInterruptedRunLeavesWhatItListedInItsLog) {
    const std::string large = "200\r\n2\r\n" + large_body();
    const std::vector<int> signals =
        tool_is_foreign() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP};
    for (int signal_number : signals) {
        put("vuro000.vrx", "200\r\n1\r\nsmall\r\n");
        put("vuro001.vrx", large);
        // A file of its own, gone from the directory at once.
        const std::string log_path = path("log");
        int log = open(log_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(log, 0);
        unlink(log_path.c_str());
        RunOptions options;
        options.stdout_fd = log;
        StartedRun started = start({}, options);
        wait_for_temp_file(1 << 20);
        ASSERT_EQ(kill(started.pid, signal_number), 0);
        finish(started);
        char text[4096];
        ssize_t got = pread(log, text, sizeof text, 0);
        close(log);
        EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0),
                  listing({"vuro000.vrx", "vuro001.vrx"}))
            << strsignal(signal_number);
        EXPECT_TRUE(get("vuro001.vrx") == large) << strsignal(signal_number);
    }
}

TEST_F(SignalTest, AHangupIgnoredByWhoeverStartedTheToolStaysIgnored) {
    if (tool_is_foreign()) GTEST_SKIP() << "signals are sent the POSIX way";
    const std::string large = "200\r\n2\r\n" + large_body();
    put("vuro001.vrx", large);
    // As nohup starts a program: the ignored disposition is inherited.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
    StartedRun started = start();
    sigaction(SIGHUP, &previous, nullptr);
    wait_for_temp_file(0);
    ASSERT_EQ(kill(started.pid, SIGHUP), 0);
    ToolRun result = finish(started);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, listing({"vuro001.vrx"}));
    EXPECT_TRUE(get("vuro001.vrx").starts_with("210 2 1\r\na line of the body"));
    EXPECT_FALSE(exists("temp.vrx"));
}

} // namespace
