// Owners, permission bits, ACLs and extended attributes: after a conversion
// nobody has access they did not have, nor lost any they had, but for the
// runner who becomes the owner; a file for which that cannot hold is left
// alone. Links are followed only where the runner or root made them. A
// temp.vrx whose bits cannot be set is a failure like any other. Runs keep
// out of each other by what only a writer of the directory can hold, whoever
// runs them. Root keeping owner and group is in faults_test.cpp.
#include "harness.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Someone whose access to a file is looked at.
struct Person {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// Two more members of the lab (MEMBER and OTHER_MEMBER are alice and bob),
// and somebody outside it, in the other group.
constexpr uid_t LAB_READER = 2003;
constexpr uid_t OUTSIDER = 2004;
const Person PEOPLE[] = {
    {MEMBER, MEMBER, {LAB_GROUP}},
    {OTHER_MEMBER, OTHER_MEMBER, {LAB_GROUP}},
    {LAB_READER, LAB_READER, {LAB_GROUP}},
    {OUTSIDER, OUTSIDER, {OTHER_GROUP}},
};

// What `person` may do with the file at `file_path`, as the system judges
// it (ACLs included): "rwx", with a dash for each right not granted.
std::string access_of(const Person& person, const std::string& file_path) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(person.groups.size(), person.groups.data()) != 0 || setgid(person.gid) != 0 ||
            setuid(person.uid) != 0)
            _exit(255);
        const char* file = file_path.c_str();
        _exit((access(file, R_OK) == 0 ? 4 : 0) | (access(file, W_OK) == 0 ? 2 : 0) |
              (access(file, X_OK) == 0 ? 1 : 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    int rights = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    if (rights > 7) return "(could not look)";
    return std::string(rights & 4 ? "r" : "-") + (rights & 2 ? "w" : "-") +
           (rights & 1 ? "x" : "-");
}

// Standard output of a command run through the shell.
std::string output_of(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// The file's ACL as getfacl lists it, numerically and without comments.
std::string acl_of(const std::string& file_path) {
    return output_of("getfacl -cnpE -- '" + file_path + "' 2>&1");
}

bool set_acl(const std::string& spec, const std::string& file_path) {
    return std::system(("setfacl -m '" + spec + "' -- '" + file_path + "' 2>/dev/null").c_str()) ==
           0;
}

bool is_listed(const std::string& file_path, const std::string& attribute) {
    char names[4096];
    ssize_t size = llistxattr(file_path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (attribute == names + at) return true;
    return false;
}

// The value of an extended attribute, or "(none)".
std::string attribute_of(const std::string& file_path, const char* attribute) {
    char value[256];
    ssize_t size = lgetxattr(file_path.c_str(), attribute, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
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
        ASSERT_EQ(std::system("command -v setfacl getfacl >/dev/null"), 0)
            << "the ownership tests need setfacl and getfacl (Debian's acl package)";
        put("probe", "");
        has_acls = set_acl("u:12345:r", path("probe"));
        ASSERT_EQ(unlink(path("probe").c_str()), 0);
    }

    // Where the file system has no ACLs, a file whose owner the runner cannot
    // keep is refused: its former owner's rights could not be kept.
    bool has_acls = false;
    static constexpr char NO_ACLS[] = "this file system has no ACLs (setfacl fails)";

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

    // One run by `runner` refuses vuro000.vrx and leaves it as it was.
    void expect_refused(uid_t runner, const std::vector<std::string>& args, const char* what) {
        struct stat before, after;
        ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &before), 0) << what;
        const std::string bytes = get("vuro000.vrx");
        const std::string acl = acl_of(path("vuro000.vrx"));
        ToolRun result = run(args, as_user(runner));
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << what;
        EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n") << what;
        EXPECT_EQ(get("vuro000.vrx"), bytes) << what;
        EXPECT_EQ(acl_of(path("vuro000.vrx")), acl) << what;
        EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"}) << what;
        ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &after), 0) << what;
        EXPECT_EQ(after.st_ino, before.st_ino) << what;
        EXPECT_EQ(after.st_mode, before.st_mode) << what;
    }

    // What each of PEOPLE may do with vuro000.vrx.
    std::vector<std::string> access_table() const {
        std::vector<std::string> table;
        for (const Person& person : PEOPLE)
            table.push_back(std::to_string(person.uid) + " " +
                            access_of(person, path("vuro000.vrx")));
        return table;
    }
};

TEST_F(OwnershipTest, AnotherUserKeepsTheGroupAndNobodyIsLockedOut) {
    // The former owner keeps its rights by an ACL entry, which getfacl shows.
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
    };
    for (const SharedCase& c : cases) {
        put_data_file(VER200_FILE, c.before);
        if (!has_acls) {
            expect_refused(c.upgrader, {}, c.what);
        } else {
            expect_converted(c.upgrader, {}, VER210_FILE, c.upgraded, c.what);
            expect_converted(c.downgrader, {"-r"}, VER200_FILE, c.downgraded, c.what);
        }
        ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
    }
}

// Members of the runner's own group would gain or lose access: such a file
// is left alone, wherever it is.
TEST_F(OwnershipTest, AFileOfAGroupTheRunnerIsNotInIsRefused) {
    const Ownership cases[] = {
        {OTHER_MEMBER, OTHER_GROUP, 0446}, // all others may write it
        {MEMBER, OTHER_GROUP, 0664},       // the runner's own
    };
    for (const Ownership& ownership : cases) {
        put_data_file(VER200_FILE, ownership);
        expect_refused(MEMBER, {}, "a group the runner is not in");
    }
}

// A file of the runner's own in a group it is not in (a copy root made and
// handed over) whose group has what everybody has: it takes the runner's
// group, which changes nobody's access. A named group that would then gain
// is refused.
TEST_F(OwnershipTest, AGroupWhoseChangeChangesNobodysAccessGoes) {
    struct Case {
        const char* what;
        mode_t mode;
        const char* acl; // setfacl entries, or nullptr
        bool converted;
    };
    const Case cases[] = {
        {"0644, group root", 0644, nullptr, true},
        {"0600", 0600, nullptr, true},
        {"0644 and a named user who may write", 0644, "u:2002:rw", true},
        {"0644 and a named group who may write", 0644, "g:3000:rw", true},
        {"0644 and a named group who may not read: as a member of the runner's group it could",
         0644, "g:3000:---", false},
    };
    // A member of the runner's own group, who would gain where that group did.
    const Person runners_group_member = {2005, 2005, {MEMBER}};
    for (const Case& c : cases) {
        if (c.acl && !has_acls) continue;
        put_data_file(VER200_FILE, {MEMBER, OTHER_GROUP, c.mode});
        if (c.acl) {
            ASSERT_TRUE(set_acl(c.acl, path("vuro000.vrx"))) << c.what;
        }
        if (!c.converted) {
            expect_refused(MEMBER, {}, c.what);
            ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
            continue;
        }
        struct stat before;
        ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &before), 0);
        const std::string acl = acl_of(path("vuro000.vrx"));
        std::vector<std::string> access = access_table();
        access.push_back(access_of(runners_group_member, path("vuro000.vrx")));
        expect_converted(MEMBER, {}, VER210_FILE, {MEMBER, MEMBER, before.st_mode & 07777}, c.what);
        EXPECT_EQ(acl_of(path("vuro000.vrx")), acl) << c.what;
        std::vector<std::string> after = access_table();
        after.push_back(access_of(runners_group_member, path("vuro000.vrx")));
        EXPECT_EQ(after, access) << c.what;
        ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
    }
}

// ACLs and user attributes are kept as they are where the owner is, and
// rewritten where the owner changes so that nobody's access changes but the
// runner's, who becomes the owner.
struct AclCase {
    const char* what;
    Ownership before;
    const char* acl;            // setfacl entries, or nullptr
    uid_t runner;               // 0: root
    const char* acl_after;      // getfacl's listing after, or nullptr when converted as it was
    const char* directory_acl;  // setfacl entries of the directory, or nullptr
    const char* fail = nullptr; // system calls made to fail (see failing_calls.cpp)
};

const AclCase ACL_CASES[] = {
    {"root keeps owner, group, ACL and user attribute",
     {MEMBER, LAB_GROUP, 0640},
     "u:2002:rw",
     0,
     nullptr,
     nullptr},
    {"a member converts another member's file, granted to it by an ACL: the "
     "former owner keeps its rights",
     {MEMBER, LAB_GROUP, 0640},
     "u:2002:rw",
     OTHER_MEMBER,
     "user::rw-\nuser:2001:rw-\ngroup::r--\nmask::rw-\nother::---\n\n",
     nullptr},
    {"entries beyond the mask: the wider mask grants nobody more",
     {OTHER_MEMBER, LAB_GROUP, 0760},
     "u:2004:rwx,g:4000:rwx,m::rw",
     MEMBER,
     "user::rw-\nuser:2002:rwx\nuser:2004:rw-\ngroup::rw-\ngroup:4000:rw-\nmask::rwx\nother::---"
     "\n\n",
     nullptr},
    {"a directory's default ACL does not reach the converted file",
     {MEMBER, LAB_GROUP, 0640},
     nullptr,
     0,
     nullptr,
     "d:u:2004:rwx"},
    {"nor where the new file takes no ACL from the tool, only from its directory",
     {MEMBER, LAB_GROUP, 0640},
     nullptr,
     0,
     nullptr,
     "d:u:2004:rwx",
     "fsetxattr:system.posix_acl_access=EOPNOTSUPP"},
};

TEST_F(OwnershipTest, NobodyGainsOrLosesAccessByAConversion) {
    if (!has_acls) GTEST_SKIP() << NO_ACLS;
    for (const AclCase& c : ACL_CASES) {
        if (c.fail && !can_fail_calls()) continue;
        put_data_file(VER200_FILE, c.before);
        if (c.acl) {
            ASSERT_TRUE(set_acl(c.acl, path("vuro000.vrx"))) << c.what;
        }
        // NFSv3 carries ACLs but no user attributes.
        const bool noted = lsetxattr(path("vuro000.vrx").c_str(), "user.note", "kept", 4, 0) == 0;
        ASSERT_TRUE(noted || errno == ENOTSUP) << c.what;
        // Set once the data file exists, which would otherwise take it too.
        if (c.directory_acl) {
            ASSERT_TRUE(set_acl(c.directory_acl, dir)) << c.what;
        }
        struct stat before;
        ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &before), 0);
        const std::string acl = acl_of(path("vuro000.vrx"));
        const std::vector<std::string> access = access_table();

        RunOptions options = c.runner == 0 ? RunOptions{} : as_user(c.runner);
        options.fail = c.fail;
        ToolRun result = run({}, options);
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(get("vuro000.vrx"), VER210_FILE) << c.what;
        struct stat after;
        ASSERT_EQ(stat(path("vuro000.vrx").c_str(), &after), 0);
        EXPECT_EQ(acl_of(path("vuro000.vrx")), c.acl_after ? c.acl_after : acl) << c.what;
        if (noted) {
            EXPECT_EQ(attribute_of(path("vuro000.vrx"), "user.note"), "kept") << c.what;
        }
        EXPECT_EQ(after.st_gid, before.st_gid) << c.what;
        EXPECT_EQ(after.st_uid, c.runner == 0 ? before.st_uid : c.runner) << c.what;
        if (c.runner == 0) {
            EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        }
        // The runner, who now owns the file, may read and write it as before.
        std::vector<std::string> expected = access;
        for (std::string& line : expected)
            if (c.runner != 0 && line.starts_with(std::to_string(c.runner) + " "))
                line = std::to_string(c.runner) + " rw-";
        EXPECT_EQ(access_table(), expected) << c.what;
        ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
        if (c.directory_acl) {
            ASSERT_EQ(std::system(("setfacl -k '" + dir + "'").c_str()), 0) << c.what;
        }
    }
}

// The two cases as found: a file only its owner and one other user may
// read and write, converted by that other user, passes to that user and its
// group, whose members had no rights on it and gain none; converted back
// and forth, by the two users or within a group, a file ends as it began.
TEST_F(OwnershipTest, AFileGrantedToTheRunnerByAnAclAlone) {
    if (!has_acls) GTEST_SKIP() << NO_ACLS;
    put_data_file(VER200_FILE, {MEMBER, MEMBER, 0600});
    ASSERT_TRUE(set_acl("u:2002:rw", path("vuro000.vrx")));
    std::string acl = acl_of(path("vuro000.vrx"));
    const std::vector<std::string> access = access_table();
    expect_converted(OTHER_MEMBER, {}, VER210_FILE, {OTHER_MEMBER, OTHER_MEMBER, 0660},
                     "its owner's own group");
    EXPECT_EQ(acl_of(path("vuro000.vrx")),
              "user::rw-\nuser:2001:rw-\ngroup::---\nmask::rw-\nother::---\n\n");
    EXPECT_EQ(access_table(), access);
    expect_converted(MEMBER, {"-r"}, VER200_FILE, {MEMBER, MEMBER, 0660}, "back by its owner");
    EXPECT_EQ(acl_of(path("vuro000.vrx")), acl);
    EXPECT_EQ(access_table(), access);

    ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
    put_data_file(VER200_FILE, {MEMBER, LAB_GROUP, 0640});
    ASSERT_TRUE(set_acl("u:2002:rw", path("vuro000.vrx")));
    acl = acl_of(path("vuro000.vrx"));
    expect_converted(OTHER_MEMBER, {}, VER210_FILE, {OTHER_MEMBER, LAB_GROUP, 0660}, "up");
    expect_converted(MEMBER, {"-r"}, VER200_FILE, {MEMBER, LAB_GROUP, 0660}, "down");
    EXPECT_EQ(acl_of(path("vuro000.vrx")), acl);
}

// A file without an ACL, in a directory its group shares, converted up by a
// member and back down by its owner: nobody's access changes at any step,
// but the ACL does not come back as it was. From the first conversion on,
// whichever of the two does not own the file keeps its rights by an entry of
// its own, beside a mask; further round trips only swap the two entries.
TEST_F(OwnershipTest, ARoundTripByTwoMembersKeepsEveryonesAccessNotTheAcl) {
    if (!has_acls) GTEST_SKIP() << NO_ACLS;
    ASSERT_EQ(chmod(dir.c_str(), LAB_DIRECTORY_MODE | S_ISGID), 0);
    put_data_file(VER200_FILE, {MEMBER, LAB_GROUP, 0660});
    const std::vector<std::string> access = access_table();
    ASSERT_EQ(acl_of(path("vuro000.vrx")), "user::rw-\ngroup::rw-\nother::---\n\n");
    const std::string member_entry =
        "user::rw-\nuser:2001:rw-\ngroup::rw-\nmask::rw-\nother::---\n\n";
    const std::string other_member_entry =
        "user::rw-\nuser:2002:rw-\ngroup::rw-\nmask::rw-\nother::---\n\n";
    for (const char* round : {"first round", "second round"}) {
        expect_converted(OTHER_MEMBER, {}, VER210_FILE, {OTHER_MEMBER, LAB_GROUP, 0660}, round);
        EXPECT_EQ(access_table(), access) << round;
        EXPECT_EQ(acl_of(path("vuro000.vrx")), member_entry) << round;
        expect_converted(MEMBER, {"-r"}, VER200_FILE, {MEMBER, LAB_GROUP, 0660}, round);
        EXPECT_EQ(access_table(), access) << round;
        EXPECT_EQ(acl_of(path("vuro000.vrx")), other_member_entry) << round;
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
    if (!has_acls) {
        // Refused, and the leftover gone all the same.
        expect_refused(MEMBER, {}, "after the kill, without ACLs");
        return;
    }
    expect_converted(MEMBER, {}, VER210_FILE, {MEMBER, LAB_GROUP, 0666}, "after the kill");
}

// Somebody outside the lab, who may read but not write the directory,
// takes hold of something (`take`, run as that user, returns what it says
// of its hold: 0 when it could take none) and keeps it until released.
struct OutsiderHold {
    pid_t pid = -1;
    int release_fd = -1;
    char said = 0;
};

template <typename Take> OutsiderHold hold_as_outsider(Take take) {
    int held[2], release[2];
    OutsiderHold holder;
    if (pipe(held) != 0 || pipe(release) != 0) return holder;
    holder.pid = fork();
    if (holder.pid == 0) {
        close(held[0]);
        close(release[1]);
        if (setgroups(0, nullptr) != 0 || setgid(OUTSIDER) != 0 || setuid(OUTSIDER) != 0) _exit(1);
        char said = take();
        if (said == 0 || write(held[1], &said, 1) != 1) _exit(2);
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(held[1]);
    close(release[0]);
    if (read(held[0], &holder.said, 1) != 1) {
        close(release[1]);
        waitpid(holder.pid, nullptr, 0);
        holder.pid = -1;
    }
    close(held[0]);
    holder.release_fd = release[1];
    return holder;
}

// What the outsider holds with flock besides its lock on a leftover.
enum class AlsoFlocked { nothing, directory, leftover };

// A temp.vrx left by a killed run, held by the outsider with a lock of
// `lock_type` (F_RDLCK through a descriptor for reading, F_WRLCK through one
// for reading and writing), and with flock on what `also` says ('n': a
// network file system took no flock there).
OutsiderHold hold_leftover(const std::string& leftover, short lock_type,
                           AlsoFlocked also = AlsoFlocked::nothing,
                           const std::string& directory = "") {
    return hold_as_outsider([&] {
        int fd = open(leftover.c_str(), lock_type == F_RDLCK ? O_RDONLY : O_RDWR);
        struct flock whole = {};
        whole.l_type = lock_type;
        whole.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &whole) != 0) return '\0';
        if (also == AlsoFlocked::nothing) return 'h';
        int flocked =
            also == AlsoFlocked::leftover ? fd : open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        return flocked >= 0 && flock(flocked, LOCK_EX | LOCK_NB) == 0 ? 'h' : 'n';
    });
}

void release(OutsiderHold& holder) {
    close(holder.release_fd);
    int status = 0;
    waitpid(holder.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Somebody who may only read the directory (a backup, an indexer, another
// user) holds an exclusive lock on it: runs keep out of each other by what
// only a writer of the directory can hold, and the owner's run converts.
TEST_F(OwnershipTest, ALockOnTheDirectoryByAReaderKeepsNoRunOut) {
    ASSERT_EQ(chown(dir.c_str(), MEMBER, LAB_GROUP), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    put_data_file(VER200_FILE, {MEMBER, LAB_GROUP, 0664});
    OutsiderHold holder = hold_as_outsider([&] {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        // 'n': this file system locks no directory (NFS).
        return fd < 0 ? '\0' : flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'h' : 'n';
    });
    ASSERT_GE(holder.pid, 0) << "the reader could not open the directory";
    if (holder.said == 'h')
        expect_converted(MEMBER, {}, VER210_FILE, {MEMBER, LAB_GROUP, 0664}, "directory locked");
    release(holder);
    if (holder.said != 'h') GTEST_SKIP() << "this file system locks no directory";
}

// A run holds its temp.vrx with a write lock, and takes nothing else for a
// run's hold. Somebody who may read a leftover but not write the directory
// can hold it only with a read lock, which keeps no run out: the owner's
// run and root's replace it and convert (on a local file system; on NFS it
// keeps runs out while it is held), whoever holds the mark of the pass on
// the directory meanwhile. A run removes a leftover under a reader only
// while it holds it with flock too, so that no other run can be removing it
// at the same time: a reader that holds the leftover with flock as well
// cannot be told from such a run, and keeps runs out while it holds both. So
// does a write lock on a leftover that anybody may write (that of a data
// file anybody may write), as a run holds its own.
TEST_F(OwnershipTest, AReadersLockOnALeftoverKeepsNoRunOut) {
    ASSERT_EQ(chown(dir.c_str(), MEMBER, LAB_GROUP), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    struct Case {
        const char* what;
        mode_t leftover_mode;
        short lock_type;
        AlsoFlocked also;
        uid_t runner;
        bool kept_out;
    };
    const Case cases[] = {
        {"read lock, the owner's run", 0644, F_RDLCK, AlsoFlocked::nothing, MEMBER, false},
        {"read lock, root's run", 0644, F_RDLCK, AlsoFlocked::nothing, 0, false},
        {"read lock and the mark, the owner's run", 0644, F_RDLCK, AlsoFlocked::directory, MEMBER,
         false},
        {"read lock and the mark, root's run", 0644, F_RDLCK, AlsoFlocked::directory, 0, false},
        {"read lock and flock on the leftover", 0644, F_RDLCK, AlsoFlocked::leftover, MEMBER, true},
        {"write lock on a leftover anybody may write", 0666, F_WRLCK, AlsoFlocked::nothing, MEMBER,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_data_file(VER200_FILE, {MEMBER, LAB_GROUP, 0664});
        put("temp.vrx", "left by a killed run");
        ASSERT_EQ(chown(path("temp.vrx").c_str(), MEMBER, LAB_GROUP), 0);
        ASSERT_EQ(chmod(path("temp.vrx").c_str(), c.leftover_mode), 0);
        OutsiderHold holder = hold_leftover(path("temp.vrx"), c.lock_type, c.also, dir);
        ASSERT_GE(holder.pid, 0) << "the outsider could not hold the leftover";
        if (holder.said == 'n') {
            // A share's client: the test of the read lock alone stands for it.
            release(holder);
            unlink(path("temp.vrx").c_str());
            continue;
        }
        ToolRun result = run({}, c.runner == 0 ? RunOptions{} : as_user(c.runner));
        // On NFS a leftover is never opened for reading, so a reader's lock
        // cannot be told from a run's there: it keeps runs out while held.
        // (The share here is NFS: SMB runs none of these tests, as it shows
        // every file with the mount's owner.)
        bool kept_out = c.kept_out || (c.lock_type == F_RDLCK && is_network_share(dir));
        if (kept_out) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, BANNER_LINE);
            EXPECT_EQ(result.err, "temp.vrx: Permission denied\r\n");
            EXPECT_EQ(get("vuro000.vrx"), VER200_FILE);
            EXPECT_EQ(get("temp.vrx"), "left by a killed run");
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, listing({"vuro000.vrx"}));
            EXPECT_EQ(get("vuro000.vrx"), VER210_FILE);
            EXPECT_FALSE(exists("temp.vrx"));
        }
        // The removed leftover is gone for good once its reader lets go (a
        // FUSE file system, ntfs-3g, keeps it under a hidden name until then).
        release(holder);
        if (!kept_out) {
            EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"});
        }
        unlink(path("temp.vrx").c_str());
    }
}

// Another member's run is under way: its temp.vrx is one this run may not
// even open, and this run stops before it lists or touches anything.
TEST_F(OwnershipTest, AnotherUsersRunUnderWayKeepsARunOut) {
    const std::string data = "200\r\n42\r\n" + large_body();
    put_data_file(data, {MEMBER, LAB_GROUP, 0664});
    StartedRun started = start({}, as_user(MEMBER));
    wait_for_temp_file(1 << 20);
    ToolRun second = run({"-r"}, as_user(OTHER_MEMBER));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, BANNER_LINE);
    EXPECT_EQ(second.err, "temp.vrx: Permission denied\r\n");
    ToolRun first = finish(started);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(get("vuro000.vrx").substr(0, 10), "210 42 0\r\n");
    EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"});
}

// A directory its users may write and enter but not list (0300, or -wx for
// the group) cannot be opened for its listing: the run goes on.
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

// bob keeps his notes in a directory only he may enter. A link to them that
// alice put in the lab's directory is passed over, whoever runs the tool
// there, so that no converted copy of them lands where she can read it; so
// is any chain with a link of hers on the way. Links bob or root made are
// followed.
TEST_F(OwnershipTest, ALinkMadeByAnotherUserIsPassedOver) {
    const std::string notes_directory = path("bob");
    const std::string notes = notes_directory + "/notes.vrx";
    ASSERT_EQ(mkdir(notes_directory.c_str(), 0700), 0);
    ASSERT_EQ(chown(notes_directory.c_str(), OTHER_MEMBER, OTHER_MEMBER), 0);
    auto link_by = [](uid_t owner, const std::string& target, const std::string& link_path) {
        ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0) << link_path;
        ASSERT_EQ(lchown(link_path.c_str(), owner, owner), 0) << link_path;
    };
    struct LinkCase {
        const char* what;
        uid_t link_owner;   // of vuro000.vrx
        const char* target; // of vuro000.vrx, in the lab's directory
        uid_t runner;       // 0: root
        bool followed;
    };
    const LinkCase cases[] = {
        {"alice's link to bob's notes, run by bob", MEMBER, "bob/notes.vrx", OTHER_MEMBER, false},
        {"alice's link to bob's notes, run by root", MEMBER, "bob/notes.vrx", 0, false},
        {"alice's link to bob's own link to his notes", MEMBER, "bob/alias", OTHER_MEMBER, false},
        {"bob's link to alice's link to his notes", OTHER_MEMBER, "planted", OTHER_MEMBER, false},
        {"bob's own link, run by bob", OTHER_MEMBER, "bob/alias", OTHER_MEMBER, true},
        {"root's link, run by bob", 0, "bob/notes.vrx", OTHER_MEMBER, true},
        {"root's link, run by root", 0, "bob/notes.vrx", 0, true},
    };
    for (const LinkCase& c : cases) {
        {
            std::FILE* file = std::fopen(notes.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::fputs(VER200_FILE.c_str(), file);
            std::fclose(file);
        }
        ASSERT_EQ(chown(notes.c_str(), OTHER_MEMBER, OTHER_MEMBER), 0);
        ASSERT_EQ(chmod(notes.c_str(), 0644), 0);
        link_by(OTHER_MEMBER, "notes.vrx", notes_directory + "/alias");
        link_by(MEMBER, "bob/notes.vrx", path("planted"));
        link_by(c.link_owner, c.target, path("vuro000.vrx"));

        ToolRun result = run({}, c.runner == 0 ? RunOptions{} : as_user(c.runner));
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, listing(c.followed ? std::vector<std::string>{"vuro000.vrx"}
                                                 : std::vector<std::string>{}))
            << c.what;
        struct stat st;
        ASSERT_EQ(lstat(path("vuro000.vrx").c_str(), &st), 0) << c.what;
        EXPECT_EQ(S_ISLNK(st.st_mode), !c.followed) << c.what;
        if (c.followed) {
            EXPECT_EQ(get("vuro000.vrx"), VER210_FILE) << c.what;
        }
        EXPECT_EQ(get("bob/notes.vrx"), VER200_FILE) << c.what;
        EXPECT_FALSE(exists("temp.vrx")) << c.what;
        for (const std::string& name :
             {path("vuro000.vrx"), path("planted"), notes_directory + "/alias"})
            ASSERT_EQ(unlink(name.c_str()), 0) << name;
    }
}

// Extended attributes: user.* ones are the file's own and go with it, or the
// file is not converted; trusted.* and security.* ones go where the system
// lets the runner set them. An attribute that cannot be written for want of
// space is a failure of temp.vrx like any other.
using AttributeTest = ToolTest;

TEST_F(AttributeTest, UserAttributesGoWithTheFileOthersWhereAllowed) {
    if (tool_is_foreign()) GTEST_SKIP() << "extended attributes are POSIX ones";
    const std::string data_path = path("vuro000.vrx");
    put("vuro000.vrx", VER200_FILE);
    if (lsetxattr(data_path.c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system has no user attributes";
    const bool root = geteuid() == 0;
    // ntfs-3g keeps trusted.* attributes but lists user.* ones alone, and
    // what is not listed cannot be copied.
    const bool trusted = root &&
                         lsetxattr(data_path.c_str(), "trusted.note", "root's", 6, 0) == 0 &&
                         is_listed(data_path, "trusted.note");
    if (!trusted) std::printf("trusted.note not looked at: root alone may set it, where listed\n");
    ToolRun result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(get("vuro000.vrx"), VER210_FILE);
    EXPECT_EQ(attribute_of(data_path, "user.note"), "kept");
    if (trusted) {
        EXPECT_EQ(attribute_of(data_path, "trusted.note"), "root's");
    }

    if (!can_fail_calls() || !root) {
        std::printf("skipped the refusals: they need the preload library in a native tool, "
                    "run as root\n");
        return;
    }
    put("vuro000.vrx", VER200_FILE);
    const bool acls = set_acl("u:2002:rw", data_path);
    struct Case {
        const char* fail;
        const char* error; // nullptr: converted
        bool needs_acl;
        bool needs_trusted;
    };
    const Case cases[] = {
        {"fsetxattr:user.note=EOPNOTSUPP", "vuro000.vrx: Permission denied", false, false},
        {"fsetxattr:user.note=EPERM", "vuro000.vrx: Permission denied", false, false},
        {"fsetxattr:system.posix_acl_access=EOPNOTSUPP", "vuro000.vrx: Permission denied", true,
         false},
        {"fsetxattr:user.note=ENOSPC", "temp.vrx: No space left on device", false, false},
        {"fsetxattr:trusted.note=EPERM", nullptr, false, true},
    };
    for (const Case& c : cases) {
        if ((c.needs_acl && !acls) || (c.needs_trusted && !trusted)) {
            std::printf("skipped %s: not on this file system\n", c.fail);
            continue;
        }
        const std::string acl = acl_of(data_path);
        const std::string trusted_note = attribute_of(data_path, "trusted.note");
        result = run({}, {.fail = c.fail});
        if (c.error) {
            EXPECT_EQ(result.status, 1) << c.fail;
            EXPECT_EQ(result.err, std::string(c.error) + "\r\n") << c.fail;
            EXPECT_EQ(get("vuro000.vrx"), VER200_FILE) << c.fail;
            EXPECT_EQ(attribute_of(data_path, "trusted.note"), trusted_note) << c.fail;
        } else {
            EXPECT_EQ(result.status, 0) << c.fail << ": " << result.err;
            EXPECT_EQ(get("vuro000.vrx"), VER210_FILE) << c.fail;
            // Where the runner may not set it, the new file goes without.
            EXPECT_EQ(attribute_of(data_path, "trusted.note"), "(none)") << c.fail;
        }
        EXPECT_EQ(attribute_of(data_path, "user.note"), "kept") << c.fail;
        EXPECT_EQ(acl_of(data_path), acl) << c.fail;
        EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"}) << c.fail;
    }
}

using TempFileModeTest = ToolTest;

TEST_F(TempFileModeTest, PermissionBitsThatCannotBeSetStopThePass) {
    if (!can_fail_calls()) GTEST_SKIP() << "the preload library cannot be loaded into this tool";
    // Bits temp.vrx, made for the runner alone, does not have already: set
    // with the ACL they make where the file system takes one (on an NFSv4
    // mount, the data file's NFSv4 ACL), by chmod where it does not, and by
    // chmod for a set-group-ID bit, which no ACL carries.
    const std::pair<mode_t, const char*> cases[] = {
        {0644, "fsetxattr:system.posix_acl_access=EOPNOTSUPP,fsetxattr:system.nfs4_acl=EIO,"
               "fchmod=EIO"},
        {02644, "fchmod=EIO"},
    };
    for (const auto& [mode, fail] : cases) {
        put("vuro000.vrx", VER200_FILE);
        put("vuro001.vrx", VER200_FILE);
        for (const char* name : {"vuro000.vrx", "vuro001.vrx"})
            ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 1) << fail;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << fail;
        EXPECT_EQ(result.err, "temp.vrx: Input/output error\r\n") << fail;
        EXPECT_EQ(get("vuro000.vrx"), VER200_FILE) << fail;
        EXPECT_EQ(get("vuro001.vrx"), VER200_FILE) << fail;
        EXPECT_EQ(list(), (std::vector<std::string>{"vuro000.vrx", "vuro001.vrx"})) << fail;
    }
}

} // namespace
