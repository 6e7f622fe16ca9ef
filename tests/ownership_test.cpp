// Owners and permission bits: a data file converted by another user in a
// directory its group shares keeps its group, and stays writable for whoever
// could write it before; a temp.vrx whose bits cannot be set is a failure like
// any other. Root keeping owner and group is in faults_test.cpp.
#include "harness.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <ios>
#include <string>
#include <vector>

namespace {

const std::string VER200_FILE = "200\r\n42\r\nbody\r\n";
const std::string VER210_FILE = "210 42 0\r\nbody\r\n";

// Two members of a lab's group, and a group neither is in, by number alone:
// none needs to exist in the system's lists.
constexpr gid_t LAB_GROUP = 3000;
constexpr gid_t OTHER_GROUP = 4000;
constexpr uid_t MEMBER = 2001;
constexpr uid_t OTHER_MEMBER = 2002;
constexpr mode_t LAB_DIRECTORY_MODE = 0775;

// A member of the lab's group, whose own group has the user's number.
RunOptions as_user(uid_t uid) {
    RunOptions options;
    options.uid = uid;
    options.gid = uid;
    options.groups = {LAB_GROUP};
    return options;
}

struct Ownership {
    uid_t owner;
    gid_t group;
    mode_t mode;
};

// vuro000.vrx as written, upgraded by one user, then downgraded by another.
struct SharedCase {
    const char* what;
    Ownership before;
    uid_t upgrader;
    Ownership upgraded;
    uid_t downgrader;
    Ownership downgraded;
};

// The scratch directory becomes a lab directory owned by root and shared by
// the lab's group; each test skips where other users cannot work in it.
class OwnershipTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (tool_is_foreign()) GTEST_SKIP() << "owners and permission bits are POSIX ones";
        if (geteuid() != 0) GTEST_SKIP() << "running the tool as other users needs root";
        // mkdtemp made it for root alone; its parent ($TMPDIR or /tmp, 1777)
        // must let other users through, which the first run shows.
        ASSERT_EQ(chown(dir.c_str(), 0, LAB_GROUP), 0);
        ASSERT_EQ(chmod(dir.c_str(), LAB_DIRECTORY_MODE), 0);
        ToolRun probe = run({}, as_user(MEMBER));
        if (probe.status == 126 || probe.status == 127)
            GTEST_SKIP() << "uid " << MEMBER << " cannot reach " << dir
                         << " or run the tool (status " << probe.status
                         << "): their directories are closed to other users";
    }

    void put_data_file(const std::string& bytes, Ownership ownership) {
        put("vuro000.vrx", bytes);
        ASSERT_EQ(chown(path("vuro000.vrx").c_str(), ownership.owner, ownership.group), 0);
        ASSERT_EQ(chmod(path("vuro000.vrx").c_str(), ownership.mode), 0);
    }

    // One run by `runner` converts vuro000.vrx into `bytes`, owned as `ownership`.
    void expect_converted(uid_t runner, const std::vector<std::string>& args,
                          const std::string& bytes, Ownership ownership, const char* what) {
        ToolRun result = run(args, as_user(runner));
        EXPECT_EQ(result.status, 0) << what;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << what;
        EXPECT_EQ(result.err, "") << what;
        EXPECT_EQ(get("vuro000.vrx"), bytes) << what;
        EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"}) << what;
        struct stat st;
        ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &st), 0) << what;
        EXPECT_EQ(st.st_uid, ownership.owner) << what;
        EXPECT_EQ(st.st_gid, ownership.group) << what;
        EXPECT_EQ(st.st_mode & 07777, ownership.mode)
            << what << std::oct << ": mode 0" << (st.st_mode & 07777);
    }
};

TEST_F(OwnershipTest, AnotherUserKeepsTheGroupAndNobodyIsLockedOut) {
    const SharedCase cases[] = {
        {"a member's file, converted by another member, then back by its owner",
         {OTHER_MEMBER, LAB_GROUP, 0664},
         MEMBER,
         {MEMBER, LAB_GROUP, 0664},
         OTHER_MEMBER,
         {OTHER_MEMBER, LAB_GROUP, 0664}},
        {"a file only its group may write: the new owner may read and write it",
         {OTHER_MEMBER, LAB_GROUP, 0466},
         MEMBER,
         {MEMBER, LAB_GROUP, 0666},
         MEMBER,
         {MEMBER, LAB_GROUP, 0666}},
        {"a file all others may write, of a group its converter is not in",
         {OTHER_MEMBER, OTHER_GROUP, 0446},
         MEMBER,
         {MEMBER, MEMBER, 0646},
         MEMBER,
         {MEMBER, MEMBER, 0646}},
    };
    for (const SharedCase& c : cases) {
        put_data_file(VER200_FILE, c.before);
        expect_converted(c.upgrader, {}, VER210_FILE, c.upgraded, c.what);
        expect_converted(c.downgrader, {"-r"}, VER200_FILE, c.downgraded, c.what);
        ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
    }
}

TEST_F(OwnershipTest, ATempFileLeftByAKilledRunIsReplacedByTheNextRun) {
    const std::string data = "200\r\n42\r\n" + large_body();
    const Ownership group_writable = {OTHER_MEMBER, LAB_GROUP, 0466};
    put_data_file(data, group_writable);
    StartedRun started = start({}, as_user(MEMBER));
    wait_for_temp_file(1 << 20);
    ASSERT_EQ(kill(started.pid, SIGKILL), 0);
    EXPECT_EQ(finish(started).status, 128 + SIGKILL);
    ASSERT_TRUE(exists("temp.vrx"));
    EXPECT_TRUE(get("vuro000.vrx") == data);

    put_data_file(VER200_FILE, group_writable);
    expect_converted(MEMBER, {}, VER210_FILE, {MEMBER, LAB_GROUP, 0666}, "after the kill");
}

// A directory its users may write and enter but not list (0300, or -wx for
// the group) cannot be opened for the directory's lock: the run goes on.
TEST_F(OwnershipTest, ADirectoryThatMayNotBeListedIsConvertedAllTheSame) {
    for (mode_t directory_mode : {0370, 0730}) {
        // The owner's bits count for the owner, the group's for the others.
        bool owned = directory_mode == 0370;
        ASSERT_EQ(chown(dir.c_str(), owned ? MEMBER : 0, LAB_GROUP), 0);
        ASSERT_EQ(chmod(dir.c_str(), directory_mode), 0);
        put_data_file(VER200_FILE, {MEMBER, LAB_GROUP, 0664});
        expect_converted(MEMBER, {}, VER210_FILE, {MEMBER, LAB_GROUP, 0664},
                         owned ? "owner -wx" : "group -wx");
        ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
    }
}

using TempFileModeTest = ToolTest;

TEST_F(TempFileModeTest, PermissionBitsThatCannotBeSetStopThePass) {
    if (!can_fail_calls()) GTEST_SKIP() << "the preload library cannot be loaded into this tool";
    put("vuro000.vrx", VER200_FILE);
    put("vuro001.vrx", VER200_FILE);
    RunOptions options;
    options.fail = "fchmod=EIO";
    ToolRun result = run({}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, listing({"vuro000.vrx"}));
    EXPECT_EQ(result.err, "temp.vrx: Input/output error\r\n");
    EXPECT_EQ(get("vuro000.vrx"), VER200_FILE);
    EXPECT_EQ(get("vuro001.vrx"), VER200_FILE);
    EXPECT_EQ(list(), (std::vector<std::string>{"vuro000.vrx", "vuro001.vrx"}));
}

} // namespace
