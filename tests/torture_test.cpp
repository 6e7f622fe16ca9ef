// The tool under abuse: killed at random moments, stopped and continued over
// and over. No file may ever be lost, cut short or mixed, and a rerun must
// always finish the job. (Files past 4 GiB: large_file_test.cpp.)
#include "dataset.h"
#include "harness.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class TortureTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (tool_is_foreign()) GTEST_SKIP() << "kills and stops are sent the POSIX way";
    }

    std::string full_listing(const DataSet& set) const {
        std::vector<std::string> names;
        for (int number = 0; number < set.files; ++number)
            names.push_back(data_file(number));
        return listing(names);
    }

    // Every file of the set is in one of `allowed`; a failure names the first
    // file that is not.
    void expect_forms(const DataSet& set, std::initializer_list<Form> allowed,
                      const std::string& when) {
        for (int number = 0; number < set.files; ++number) {
            Form form = form_of(dir, set, number);
            bool ok = false;
            for (Form a : allowed)
                ok = ok || form == a;
            ASSERT_TRUE(ok) << data_file(number) << " is " << form_name(form) << " " << when;
        }
    }

    // A rerun goes through every file and leaves each in `target`.
    void expect_rerun_finishes(const DataSet& set, const std::vector<std::string>& args,
                               Form target) {
        ToolRun result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, full_listing(set));
        EXPECT_EQ(result.err, "");
        expect_forms(set, {target}, "after the rerun");
        EXPECT_FALSE(exists("temp.vrx"));
    }
};

unsigned seed_for_this_run() {
    const char* fixed = std::getenv("VRXPORT_TORTURE_SEED");
    unsigned seed = fixed && *fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                                    : std::random_device{}();
    std::printf("random seed %u (set VRXPORT_TORTURE_SEED to repeat)\n", seed);
    return seed;
}

TEST_F(TortureTest, KillsAtRandomMomentsLeaveEveryFileWholeOldOrWholeNew) {
    // Kills are about processes, not storage: a tmpfs behaves as a disk
    // would for them, and keeps the many passes over a large set quick.
    use_tmpfs("size=1200m");
    const DataSet set{225, 512}; // about 2.3 MiB a file, 520 MiB in all
    std::mt19937 random(seed_for_this_run());

    // One undisturbed pass tells how long a pass takes.
    ASSERT_TRUE(write_data_set(dir, set));
    Clock::time_point started_at = Clock::now();
    ASSERT_EQ(run().status, 0);
    const Clock::duration pass_time = Clock::now() - started_at;
    expect_forms(set, {Form::upgraded}, "after a whole pass");
    ASSERT_TRUE(write_data_set(dir, set));

    struct Round {
        std::vector<std::string> args;
        Form source;
        Form target;
    };
    const Round rounds[] = {
        {{}, Form::original, Form::upgraded},   {{"-r"}, Form::upgraded, Form::downgraded},
        {{}, Form::downgraded, Form::upgraded}, {{"-r"}, Form::upgraded, Form::downgraded},
        {{}, Form::downgraded, Form::upgraded}, {{"-r"}, Form::upgraded, Form::downgraded},
    };
    constexpr int RUNS_PER_ROUND = 60;
    int kills = 0, finished = 0, leftovers = 0;
    for (const Round& round : rounds) {
        const std::string direction = round.args.empty() ? "upgrade" : "downgrade";
        // Each run starts over at file 0, so the kills creep through the
        // whole set in about one pass's time; a delay of zero hits the start.
        std::uniform_int_distribution<Clock::rep> delay(0, 2 * pass_time.count() / RUNS_PER_ROUND);
        for (int i = 0; i < RUNS_PER_ROUND; ++i) {
            StartedRun started = start(round.args);
            std::this_thread::sleep_for(Clock::duration(delay(random)));
            kill(started.pid, SIGKILL);
            ToolRun result = finish(started);
            if (result.status == 128 + SIGKILL) {
                ++kills;
            } else {
                ASSERT_EQ(result.status, 0) << result.err;
                ++finished;
            }
            leftovers += exists("temp.vrx");
            expect_forms(set, {round.source, round.target},
                         "after run " + std::to_string(i) + " of a killed " + direction);
            if (HasFatalFailure()) return;
        }
        expect_rerun_finishes(set, round.args, round.target);
        if (HasFatalFailure()) return;
    }
    std::printf("%d runs killed, %d finished before their kill, %d left a temp.vrx; "
                "a pass took %.0f ms\n",
                kills, finished, leftovers,
                std::chrono::duration<double, std::milli>(pass_time).count());
    RecordProperty("kills", kills);
    EXPECT_GT(kills, RUNS_PER_ROUND);
    EXPECT_GT(leftovers, 0) << "no kill ever came during a conversion";
}

TEST_F(TortureTest, StopsAndContinuesNeverChangeTheOutcome) {
    use_tmpfs("size=700m");
    const DataSet set{225, 256};
    ASSERT_TRUE(write_data_set(dir, set));
    int stops = 0;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-r"}, {}, {"-r"}}) {
        StartedRun started = start(args);
        siginfo_t info;
        for (;;) {
            info.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
                    0 ||
                info.si_pid != 0)
                break;
            kill(started.pid, SIGSTOP);
            ++stops;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            kill(started.pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
        ToolRun result = finish(started);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, full_listing(set));
        EXPECT_EQ(result.err, "");
        expect_forms(set, {args.empty() ? Form::upgraded : Form::downgraded}, "");
        EXPECT_FALSE(exists("temp.vrx"));
    }
    std::printf("%d stops and continues\n", stops);
    EXPECT_GT(stops, 10);
}

} // namespace
