// Faults: every failure is reported, ends the pass with status 1 and leaves
// every data file whole; odd leftovers and names are handled safely.
#include "harness.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string VER210_FILE = "210 42 0\r\nkeep\r\n";
const std::string VER200_FILE = "200\r\n42\r\nbody\r\n";
const std::string CONVERTED_FILE = "210 42 2\r\nbody\r\n";

std::string contents_of(const std::string& file_path) {
    std::string bytes;
    if (std::FILE* file = std::fopen(file_path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            bytes.append(buffer, got);
        std::fclose(file);
    }
    return bytes;
}

// vuro000.vrx is not converted by an upgrade; vuro002.vrx is the first
// file that is, and vuro003.vrx would be the next.
class FaultTest : public ToolTest {
  protected:
    void put_set(const std::string& body2 = "body\r\n") {
        put("vuro000.vrx", VER210_FILE);
        put("vuro002.vrx", "200\r\n42\r\n" + body2);
        put("vuro003.vrx", VER200_FILE);
    }

    // The pass stopped at vuro002.vrx with `error` and changed nothing.
    void expect_stopped_at_first_conversion(const ToolRun& result, const std::string& error,
                                            const std::string& body2 = "body\r\n") {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro002.vrx"}));
        EXPECT_EQ(result.err, error + "\r\n");
        EXPECT_EQ(get("vuro000.vrx"), VER210_FILE);
        EXPECT_EQ(get("vuro002.vrx"), "200\r\n42\r\n" + body2);
        EXPECT_EQ(get("vuro003.vrx"), VER200_FILE);
    }
};

// Cases that need a Linux facility, or that Wine cannot show the Windows build,
// run natively only: each skips under a runner with a line saying why.

TEST_F(FaultTest, ATempFileThatCannotBeWrittenStopsThePass) {
    put_set();
    ASSERT_EQ(chmod(path("vuro000.vrx").c_str(), 0444), 0); // read-only but not converted
    put("temp.vrx", "read-only leftover");
    ASSERT_EQ(chmod(path("temp.vrx").c_str(), 0444), 0);
    expect_stopped_at_first_conversion(run(), "temp.vrx: Permission denied");
    EXPECT_EQ(get("temp.vrx"), "read-only leftover");

    ASSERT_EQ(chmod(path("temp.vrx").c_str(), 0644), 0);
    ASSERT_EQ(unlink(path("temp.vrx").c_str()), 0);
    ASSERT_EQ(mkdir(path("temp.vrx").c_str(), 0755), 0);
    expect_stopped_at_first_conversion(run(), "temp.vrx: Permission denied");
}

TEST_F(FaultTest, AReadOnlyDataFileIsNeverReplaced) {
    put_set();
    ASSERT_EQ(chmod(path("vuro002.vrx").c_str(), 0444), 0);
    expect_stopped_at_first_conversion(run(), "vuro002.vrx: Permission denied");
    EXPECT_FALSE(exists("temp.vrx"));
}

// A write-protected medium: the data files can be read, and the first
// conversion stops where temp.vrx cannot be made, as it would on a full disk.
TEST_F(FaultTest, AReadOnlyMediumStopsThePassAtTheTempFile) {
    if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    if (tool_is_foreign())
        GTEST_SKIP() << "Wine's view of a read-only mount is not a write-protected medium";
    put_set();
    ASSERT_EQ(chmod(path("vuro000.vrx").c_str(), 0444), 0); // read-only but not converted
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here";
    mounted = true;
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    expect_stopped_at_first_conversion(run(), "temp.vrx: Permission denied");
    EXPECT_FALSE(exists("temp.vrx"));

    // A data file without any write bit is refused as before.
    ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(chmod(path("vuro002.vrx").c_str(), 0444), 0);
    ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    expect_stopped_at_first_conversion(run(), "vuro002.vrx: Permission denied");
}

TEST_F(FaultTest, AFullDiskLeavesTheDataFileWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Root in a container may still lack the right to mount (CAP_SYS_ADMIN);
    // any other refusal is a fault of the test machine.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        ASSERT_EQ(errno, EPERM) << std::strerror(errno);
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
    mounted = true;
    // Bare LF lines grow by a CR each: the converted copy cannot fit beside them.
    std::string body;
    while (body.size() < 40000)
        body += "a line of the body\n";
    put_set(body);
    ToolRun result = run();
    expect_stopped_at_first_conversion(result, "temp.vrx: No space left on device", body);
    EXPECT_FALSE(exists("temp.vrx"));
    // Detached lazily: Wine's server may not yet have let go of the directory
    // its process ran in.
    EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
}

TEST_F(FaultTest, AFileSizeLimitLeavesTheDataFileWhole) {
    if (tool_is_foreign()) GTEST_SKIP() << "needs a Linux resource limit (RLIMIT_FSIZE)";
    const std::string body(20000, 'b');
    put_set(body);
    RunOptions options;
    options.file_size_limit = 10000;
    expect_stopped_at_first_conversion(run({}, options), "temp.vrx: File too large", body);
    EXPECT_FALSE(exists("temp.vrx"));
}

TEST_F(FaultTest, RunningOutOfFileDescriptorsIsReported) {
    if (tool_is_foreign()) GTEST_SKIP() << "needs a Linux resource limit (RLIMIT_NOFILE)";
    // Descriptors 0 to 2 are the standard streams, 3 is the directory, opened
    // for its listing. The run claims temp.vrx at its start, which takes one
    // descriptor for the file and one more for an instant to make sure that
    // its name leads to it. Opening a data file takes two more for an instant
    // (the file found, then the same file opened for reading through it).
    RunOptions options;
    for (long limit : {4, 5, 6}) {
        // No room for a data file: the first one that exists cannot be opened.
        put_set();
        options.open_file_limit = limit;
        ToolRun result = run({}, options);
        EXPECT_EQ(result.status, 1) << limit;
        EXPECT_EQ(result.out, BANNER_LINE) << limit;
        EXPECT_EQ(result.err, "vuro000.vrx: Too many open files\r\n") << limit;
        EXPECT_EQ(get("vuro002.vrx"), "200\r\n42\r\nbody\r\n") << limit;
        EXPECT_FALSE(exists("temp.vrx")) << limit;
    }
    put_set();
    options.open_file_limit = 7;
    ToolRun result = run({}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);

    // No room for temp.vrx at all: no resource limit can show it, as
    // creating it takes no more than opening the data file did.
    if (!can_fail_calls()) {
        std::printf("skipped temp.vrx: needs the preload library in a native tool\n");
        return;
    }
    put_set();
    expect_stopped_at_first_conversion(run({}, {.fail = "open:temp.vrx=EMFILE"}),
                                       "temp.vrx: Too many open files");
    EXPECT_FALSE(exists("temp.vrx"));
}

// The cases below make single system calls fail through the preload library,
// where no file system here can be made to fail that call alone.

TEST_F(FaultTest, ErrorsLookingAtADataFileAreNeverTakenForAbsence) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    const std::pair<const char*, std::string> cases[] = {
        {"stat:vuro002.vrx=EIO", "vuro002.vrx: Input/output error"},
        {"stat:vuro002.vrx=ENOMEM", "vuro002.vrx: Not enough space"},
        {"stat:vuro002.vrx=EOVERFLOW", "vuro002.vrx: File too large"},
    };
    for (const auto& [fail, error] : cases) {
        put_set();
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 1) << fail;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << fail;
        EXPECT_EQ(result.err, error + "\r\n");
        EXPECT_EQ(get("vuro002.vrx"), "200\r\n42\r\nbody\r\n") << fail;
        EXPECT_EQ(get("vuro003.vrx"), VER200_FILE) << fail;
    }
}

// The run reads the directory once rather than look up the 225 names; where
// it cannot, it looks them up one by one. Either way it finds the same files.
// A name that differs in case alone is another file, unless the file system
// folds case (SMB), where vuro001.vrx opens it.
TEST_F(FaultTest, TheSameFilesAreFoundWhetherTheDirectoryCanBeReadOrNot) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    for (const char* fail : {"", "list-directory=EIO", "list-directory=ENOMEM"}) {
        put_set();
        put("VURO001.VRX", VER200_FILE);
        put("vuro224.vrx", VER200_FILE);
        bool folds_case = exists("vuro001.vrx");
        std::vector<std::string> listed = {"vuro000.vrx", "vuro002.vrx", "vuro003.vrx",
                                           "vuro224.vrx"};
        if (folds_case) listed.insert(listed.begin() + 1, "vuro001.vrx");
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 0) << fail << ": " << result.err;
        EXPECT_EQ(result.out, listing(listed)) << fail;
        EXPECT_EQ(get("vuro224.vrx"), "210 42 224\r\nbody\r\n") << fail;
        EXPECT_EQ(get("VURO001.VRX"), folds_case ? "210 42 1\r\nbody\r\n" : VER200_FILE) << fail;
    }
}

TEST_F(FaultTest, AReadErrorFailsTheFileUnlessItComesAfterTheCtrlZ) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    const std::string tail(2 << 20, 't');
    put_set("body\r\n\x1a" + tail);
    ToolRun result = run({}, {.fail = "read-past-256k=EIO"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);

    put_set(tail);
    result = run({}, {.fail = "read-past-256k=EIO"});
    expect_stopped_at_first_conversion(result, "vuro002.vrx: Input/output error", tail);
    EXPECT_FALSE(exists("temp.vrx"));
}

TEST_F(FaultTest, AnotherRunsTempFileIsNeverInstalled) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    put_set();
    // Another process puts its own temp.vrx in place between the tool's
    // flush of its temp.vrx and the replacement.
    expect_stopped_at_first_conversion(run({}, {.fail = "swap-temp"}),
                                       "temp.vrx: Permission denied");
    EXPECT_EQ(get("temp.vrx"), "intruder");
}

TEST_F(FaultTest, AFailedDirectorySyncFailsTheRun) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    put_set();
    ToolRun result = run({}, {.fail = "fsync-directory=EIO"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro002.vrx", "vuro003.vrx"}));
    EXPECT_EQ(result.err, ".: Input/output error\r\n");
    EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
    // A run that replaced nothing has no directory to sync.
    result = run({}, {.fail = "fsync-directory=EIO"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

// A leftover that is a second name of a data file is a regular file like
// any other: its name is removed, never written through, and the data file
// stays as it was.
TEST_F(FaultTest, ALeftoverLinkedToADataFileIsReplacedNeverWrittenThrough) {
    put_set();
    ASSERT_EQ(link(path("vuro000.vrx").c_str(), path("temp.vrx").c_str()), 0);
    ToolRun result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("vuro000.vrx"), VER210_FILE);
    EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
    EXPECT_FALSE(exists("temp.vrx"));
}

// Only a regular file can be held as a run holds its temp.vrx: anything else
// under the name is refused and left as it is, since a removal by name,
// unheld, could remove a file another run has put there meanwhile (see
// ConcurrencyTest.ALeftoverLinkNeverLetsARunInstallAnothersFile). Nothing is
// written through it, and what it leads to stays.
TEST_F(FaultTest, ALeftoverThatIsNoRegularFileIsRefusedAndLeftAsItIs) {
    const std::string outside = dir + "-outside";
    struct Leftover {
        const char* what;
        int (*make)(const std::string& target, const std::string& temp);
        // Why the case cannot run under Wine, or nullptr.
        const char* not_under_wine;
    };
    const char* const LINK_UNDER_WINE =
        "Wine 8 shows a Unix symbolic link as the file it points to, and deleting it deletes "
        "that file";
    const Leftover leftovers[] = {
        {"symbolic link",
         [](const std::string& target, const std::string& temp) {
             return symlink(target.c_str(), temp.c_str());
         },
         LINK_UNDER_WINE},
        {"symbolic link to nowhere",
         [](const std::string&, const std::string& temp) {
             return symlink("nowhere", temp.c_str());
         },
         LINK_UNDER_WINE},
        {"FIFO",
         [](const std::string&, const std::string& temp) { return mkfifo(temp.c_str(), 0644); },
         "Wine 8 can neither look at nor delete a FIFO through the Win32 API"},
        {"socket",
         [](const std::string&, const std::string& temp) {
             return mknod(temp.c_str(), S_IFSOCK | 0644, 0);
         },
         "Wine 8 can neither look at nor delete a socket through the Win32 API"},
    };
    for (const Leftover& leftover : leftovers) {
        SCOPED_TRACE(leftover.what);
        if (tool_is_foreign() && leftover.not_under_wine) {
            std::printf("skipped under Wine, %s: %s\n", leftover.what, leftover.not_under_wine);
            continue;
        }
        put_set();
        {
            std::FILE* file = std::fopen(outside.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::fputs("outside", file);
            std::fclose(file);
        }
        ASSERT_EQ(leftover.make(outside, path("temp.vrx")), 0);
        struct stat before, after;
        ASSERT_EQ(lstat(path("temp.vrx").c_str(), &before), 0);
        expect_stopped_at_first_conversion(run(), "temp.vrx: Permission denied");
        ASSERT_EQ(lstat(path("temp.vrx").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(contents_of(outside), "outside");
        unlink(path("temp.vrx").c_str());
        unlink(outside.c_str());
    }
}

TEST_F(FaultTest, NamesThatAreNotRegularFilesCountAsAbsent) {
    ASSERT_EQ(mkfifo(path("vuro000.vrx").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(path("vuro001.vrx").c_str(), 0755), 0);
    put("vuro004.vrx", VER200_FILE);
    ToolRun result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, listing({"vuro004.vrx"}));
    EXPECT_EQ(get("vuro004.vrx"), "210 42 4\r\nbody\r\n");
}

// A data set assembled from links to shared files: each link is converted
// like a data file and replaced by the converted file; what it led to stays
// as it was. Links to anything but a regular file, or to nothing, are absent.
TEST_F(FaultTest, LinksInTheFileSetAreConvertedAndReplaced) {
    if (tool_is_foreign())
        GTEST_SKIP() << "Wine 8 shows a Unix symbolic link as the file it points to";
    const std::string shared = dir + "-shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    auto put_shared = [&](const std::string& name, mode_t mode) {
        std::FILE* file = std::fopen((shared + "/" + name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs(VER200_FILE.c_str(), file);
        std::fclose(file);
        ASSERT_EQ(chmod((shared + "/" + name).c_str(), mode), 0);
    };
    put_shared("data", 0640);
    put_shared("read-only", 0444);
    ASSERT_EQ(mkfifo((shared + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink((shared + "/data").c_str(), path("vuro001.vrx").c_str()), 0);
    ASSERT_EQ(symlink("data", (shared + "/alias").c_str()), 0);
    ASSERT_EQ(symlink((shared + "/alias").c_str(), path("vuro002.vrx").c_str()), 0);
    ASSERT_EQ(symlink((shared + "/missing").c_str(), path("vuro004.vrx").c_str()), 0);
    ASSERT_EQ(symlink(shared.c_str(), path("vuro005.vrx").c_str()), 0);
    ASSERT_EQ(symlink((shared + "/fifo").c_str(), path("vuro006.vrx").c_str()), 0);
    put("vuro007.vrx", VER200_FILE);

    ToolRun result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, listing({"vuro001.vrx", "vuro002.vrx", "vuro007.vrx"}));
    for (const char* name : {"vuro001.vrx", "vuro002.vrx", "vuro007.vrx"}) {
        struct stat st;
        ASSERT_EQ(lstat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is still a link";
        EXPECT_EQ(st.st_mode & 07777, name[6] == '7' ? 0644u : 0640u) << name;
        EXPECT_EQ(get(name), "210 42 " + std::string(1, name[6]) + "\r\nbody\r\n") << name;
    }
    EXPECT_EQ(contents_of(shared + "/data"), VER200_FILE);
    for (const char* name : {"vuro004.vrx", "vuro005.vrx", "vuro006.vrx"}) {
        struct stat st;
        ASSERT_EQ(lstat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }

    // Read-only is the read-only of the file the link leads to.
    ASSERT_EQ(symlink((shared + "/read-only").c_str(), path("vuro008.vrx").c_str()), 0);
    result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vuro008.vrx: Permission denied\r\n");
    struct stat st;
    ASSERT_EQ(lstat(path("vuro008.vrx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(exists("temp.vrx"));
    for (const char* name : {"data", "alias", "read-only", "fifo"})
        unlink((shared + "/" + name).c_str());
    rmdir(shared.c_str());
}

// A link whose target holds a name longer than the system allows leads
// nowhere, like any dangling link.
TEST_F(FaultTest, ALinkToANameTooLongLeadsNowhere) {
    if (tool_is_foreign())
        GTEST_SKIP() << "Wine 8 shows a Unix symbolic link as the file it points to";
    const std::string too_long(300, 'x');
    put_set();
    ASSERT_EQ(unlink(path("vuro000.vrx").c_str()), 0);
    ASSERT_EQ(symlink(too_long.c_str(), path("vuro000.vrx").c_str()), 0);
    ASSERT_EQ(symlink(("sub/" + too_long + "/data").c_str(), path("vuro001.vrx").c_str()), 0);
    ToolRun result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, listing({"vuro002.vrx", "vuro003.vrx"}));
    EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
}

// Where /proc is not mounted, a data file is opened again by its name, which
// must still lead to the file found; links are followed as anywhere else,
// and a FIFO is never opened.
TEST_F(FaultTest, DataFilesAreReadWithoutProc) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    put_set();
    ASSERT_EQ(mkfifo(path("vuro004.vrx").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    put("sub/data", VER200_FILE);
    ASSERT_EQ(symlink("sub/data", path("vuro005.vrx").c_str()), 0);
    ToolRun result = run({}, {.fail = "no-proc"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro002.vrx", "vuro003.vrx", "vuro005.vrx"}));
    EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
    EXPECT_EQ(get("vuro005.vrx"), "210 42 5\r\nbody\r\n");
    EXPECT_EQ(get("sub/data"), VER200_FILE);
}

// Without /proc the open by name does not wait: a file under another
// program's write lease (as a file server holds for its clients) refuses it
// with EWOULDBLOCK, and is passed over as a file that may not be opened.
TEST_F(FaultTest, AFileUnderAnotherProgramsLeaseIsPassedOverWithoutProc) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    put_set();
    int leased = open(path("vuro002.vrx").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(leased, 0);
    if (fcntl(leased, F_SETLEASE, F_WRLCK) != 0) {
        close(leased);
        GTEST_SKIP() << "this file system grants no leases";
    }
    // The holder is told of the open by SIGIO, which would end this process.
    auto previous = std::signal(SIGIO, SIG_IGN);
    ToolRun result = run({}, {.fail = "no-proc"});
    close(leased);
    std::signal(SIGIO, previous);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro003.vrx"}));
    EXPECT_EQ(get("vuro002.vrx"), VER200_FILE);
    EXPECT_EQ(get("vuro003.vrx"), "210 42 3\r\nbody\r\n");
}

TEST_F(FaultTest, TheConvertedFileKeepsPermissionsAndOwner) {
    if (tool_is_foreign()) GTEST_SKIP() << "permission bits and owners are POSIX ones";
    put_set();
    ASSERT_EQ(chmod(path("vuro002.vrx").c_str(), 0640), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("vuro002.vrx").c_str(), 1234, 5678), 0);
    }
    EXPECT_EQ(run().status, 0);
    struct stat st;
    ASSERT_EQ(stat(path("vuro002.vrx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
}

// Another user's file that the runner may write keeps its owner, or is left
// as it was where the runner cannot keep it: it is never handed over to the
// runner with what the owner alone may do. vrxport.exe under Wine cannot
// keep it (Wine gives every new file the runner's Unix owner), and refuses.
TEST_F(FaultTest, AnotherUsersFileKeepsItsOwnerOrIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
    put_set();
    ASSERT_EQ(chmod(path("vuro002.vrx").c_str(), 0666), 0);
    ASSERT_EQ(chown(path("vuro002.vrx").c_str(), 1234, 5678), 0);
    ToolRun result = run();
    if (tool_is_foreign()) {
        expect_stopped_at_first_conversion(result, "vuro002.vrx: Permission denied");
    } else {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
    }
    struct stat st;
    ASSERT_EQ(stat(path("vuro002.vrx").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_FALSE(exists("temp.vrx"));
}

// A full device is a listing lost, and said so at the end; a reader that
// closed its pipe has taken what it wanted (`vrxport | head -1`).
TEST_F(FaultTest, OutputThatCannotBeWrittenNeverCutsThePassShort) {
    for (int closed = 0; closed < 2; ++closed) {
        put_set();
        RunOptions options;
        options.stdout_closed = closed == 1;
        options.stdout_path = closed == 1 ? nullptr : "/dev/full";
        ToolRun result = run({}, options);
        EXPECT_EQ(result.status, closed == 1 ? 0 : 1);
        EXPECT_EQ(result.err, closed == 1 ? "" : "standard output: No space left on device\r\n");
        EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
        EXPECT_EQ(get("vuro003.vrx"), "210 42 3\r\nbody\r\n");
    }
}

// At the end of the pass the temp.vrx claimed for a next conversion is
// removed. Where that fails (the removal itself, or the look at its name
// just before it), the run says so and ends with status 1, rather than
// leave a file that every other user's run meets as a read-only leftover;
// the data files are as a run that went through leaves them.
TEST_F(FaultTest, ATempFileThatCannotBeRemovedAtTheEndFailsTheRun) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    struct Case {
        const char* fault;
        bool converts; // a set with files to convert, or only one already converted
    };
    const Case cases[] = {
        {"unlink:temp.vrx=EIO", false},
        {"stat:temp.vrx=EIO", false},
        {"unlink:temp.vrx=EIO", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.converts ? ", files converted" : ""));
        // On NFS the claim at the start looks at the name by lstat too, and
        // the failed look stands for a first conversion that never comes.
        if (std::string(c.fault).starts_with("stat:") && is_network_share(dir)) continue;
        if (c.converts)
            put_set();
        else
            put("vuro000.vrx", VER210_FILE);
        ToolRun result = run({}, {.fail = c.fault});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "temp.vrx: Input/output error\r\n");
        EXPECT_EQ(get("vuro000.vrx"), VER210_FILE);
        if (c.converts) {
            EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro002.vrx", "vuro003.vrx"}));
            EXPECT_EQ(get("vuro002.vrx"), CONVERTED_FILE);
            EXPECT_EQ(get("vuro003.vrx"), "210 42 3\r\nbody\r\n");
        } else {
            EXPECT_EQ(result.out, listing({"vuro000.vrx"}));
        }
        EXPECT_EQ(get("temp.vrx"), "");
        unlink(path("temp.vrx").c_str());
    }
}

// A run that does not go on with the temp.vrx it has just made removes it:
// where the look at its name is refused, the run takes the name for another
// run's and stops before it lists anything; where the look fails, the
// failure stands for the first conversion. Either way no empty file of its
// own is left for the next run to meet as a leftover.
TEST_F(FaultTest, ARunRemovesTheNewTempFileItDoesNotGoOnWith) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    // On NFS the name is looked at by an exclusive create, which no such
    // fault reaches.
    if (is_network_share(dir)) GTEST_SKIP() << "the claim looks at the name by creating it here";
    struct Case {
        const char* fault;
        const char* error;
        bool lists; // the failure stands for the first conversion
    };
    const Case cases[] = {
        {"reopen:temp.vrx=EACCES", "temp.vrx: Permission denied", false},
        {"reopen:temp.vrx=EPERM", "temp.vrx: Permission denied", false},
        {"reopen:temp.vrx=EIO", "temp.vrx: Input/output error", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        put_set();
        ToolRun result = run({}, {.fail = c.fault});
        if (c.lists) {
            expect_stopped_at_first_conversion(result, c.error);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, BANNER_LINE);
            EXPECT_EQ(result.err, std::string(c.error) + "\r\n");
            EXPECT_EQ(get("vuro002.vrx"), "200\r\n42\r\nbody\r\n");
        }
        EXPECT_FALSE(exists("temp.vrx"));
        unlink(path("temp.vrx").c_str());
    }
}

} // namespace
