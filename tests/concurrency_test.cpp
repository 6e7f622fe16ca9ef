// Runs at once in one directory: one of them has the directory, any other
// refuses before it touches or lists anything, and no file is ever lost,
// mixed or converted halfway.
#include "dataset.h"
#include "harness.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const char REFUSAL[] = "temp.vrx: Permission denied\r\n";

// What a test can see of a directory entry without reading it.
struct EntryStamp {
    std::string name;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;

    bool operator==(const EntryStamp& other) const {
        return name == other.name && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

class ConcurrencyTest : public ToolTest {
  protected:
    void start_groups_together(const char* fail);

    std::vector<EntryStamp> stamps() const {
        std::vector<EntryStamp> result;
        for (const std::string& name : list()) {
            struct stat st;
            if (lstat(path(name).c_str(), &st) == 0)
                result.push_back({name, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
        }
        return result;
    }
};

// Another run holds its temp.vrx, locked, from the start of its pass: a run
// that finds it held stops before it lists or touches anything.
TEST_F(ConcurrencyTest, ARunThatFindsTheTempFileClaimedTouchesNothing) {
    if (tool_is_foreign()) GTEST_SKIP() << "the lock is taken here the Linux way";
    put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
    put("vuro001.vrx", "210 2 1\r\nbody\r\n");
    put("temp.vrx", "left over");
    ASSERT_EQ(chmod(path("vuro001.vrx").c_str(), 0444), 0);
    const std::vector<EntryStamp> before = stamps();

    int held = open(path("temp.vrx").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-r"}}) {
        ToolRun result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, BANNER_LINE);
        EXPECT_EQ(result.err, REFUSAL);
        EXPECT_EQ(stamps(), before);
    }
    // The usage text needs no directory.
    EXPECT_EQ(run({"-x"}).err, "");
    close(held);

    ToolRun result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro001.vrx"}));
    EXPECT_EQ(get("vuro000.vrx"), "210 1 0\r\nbody\r\n");
    EXPECT_FALSE(exists("temp.vrx"));
}

// Where a directory cannot be locked, the run goes on, and leaves nothing of
// its own in the directory.
TEST_F(ConcurrencyTest, ARunGoesOnWhereTheDirectoryCannotBeLocked) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    for (const char* fail : {"flock=EBADF", "flock=ENOLCK", "flock=EOPNOTSUPP"}) {
        put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 0) << fail;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << fail;
        EXPECT_EQ(result.err, "") << fail;
        EXPECT_EQ(get("vuro000.vrx"), "210 1 0\r\nbody\r\n") << fail;
        EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"}) << fail;
    }
}

// Another program saves its own version of a data file while the tool
// converts it: written anew and renamed over it, written in place, or
// removed. The name is left as the other program left it, and the run stops
// there.
TEST_F(ConcurrencyTest, AVersionSavedDuringTheRunIsNeverOverwritten) {
    if (tool_is_foreign())
        GTEST_SKIP() << "Windows refuses other writers while the file is open: "
                        "win32_sharing_test.cpp";
    const std::string original = "200\r\n1\r\n" + large_body();
    const std::string saved = "200\r\n2\r\nsaved meanwhile\r\n";
    struct SaveCase {
        const char* what;
        void (*save)(const std::string& data_path, const std::string& saved);
        const char* error;
        bool kept; // vuro000.vrx is still there
    };
    const SaveCase cases[] = {
        {"written anew and renamed over",
         [](const std::string& data_path, const std::string& bytes) {
             const std::string new_path = data_path + ".new";
             std::FILE* file = std::fopen(new_path.c_str(), "wb");
             ASSERT_NE(file, nullptr);
             std::fwrite(bytes.data(), 1, bytes.size(), file);
             std::fclose(file);
             ASSERT_EQ(rename(new_path.c_str(), data_path.c_str()), 0);
         },
         "vuro000.vrx: Permission denied\r\n", true},
        {"written in place",
         [](const std::string& data_path, const std::string& bytes) {
             std::FILE* file = std::fopen(data_path.c_str(), "ab");
             ASSERT_NE(file, nullptr);
             std::fwrite(bytes.data(), 1, bytes.size(), file);
             std::fclose(file);
         },
         "vuro000.vrx: Permission denied\r\n", true},
        {"removed",
         [](const std::string& data_path, const std::string&) {
             ASSERT_EQ(unlink(data_path.c_str()), 0);
         },
         "vuro000.vrx: No such file or directory\r\n", false},
    };
    for (const SaveCase& c : cases) {
        put("vuro000.vrx", original);
        put("vuro001.vrx", "200\r\n1\r\nbody\r\n");
        StartedRun started = start();
        wait_for_temp_file(1);
        c.save(path("vuro000.vrx"), saved);
        const std::string expected = get("vuro000.vrx");
        ToolRun result = finish(started);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << c.what;
        EXPECT_EQ(result.err, c.error) << c.what;
        EXPECT_EQ(exists("vuro000.vrx"), c.kept) << c.what;
        EXPECT_TRUE(get("vuro000.vrx") == expected) << c.what << ": the saved version is lost";
        EXPECT_EQ(get("vuro001.vrx"), "200\r\n1\r\nbody\r\n") << c.what;
        EXPECT_FALSE(exists("temp.vrx")) << c.what;
        unlink(path("vuro000.vrx").c_str());
    }
}

// A data file long enough to take some time, and what the preload library's
// edit in place ("edit-in-place") makes of it.
struct EditedInPlace {
    std::string original, edited;
};

EditedInPlace edited_in_place() {
    EditedInPlace file{"200\r\n1\r\n", ""};
    while (file.original.size() < (4 << 20))
        file.original += "a line of the body, long enough to take some time\r\n";
    file.edited = file.original;
    file.edited.replace(100, 6, "EDITED");
    return file;
}

// A save in place that keeps the size, made within the tick of the clock the
// file system stamps change times with, leaves the data file's stamp as it
// was: on ext4 with small inodes the preload library's edit comes within the
// same second as the file's last change, just before the run opened it. It
// is never overwritten all the same.
TEST_F(ConcurrencyTest, AVersionWrittenInPlaceWithinOneClockTickIsNeverOverwritten) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    const EditedInPlace file = edited_in_place();
    const std::string& original = file.original;
    const std::string& edited = file.edited;
    // With a lease the edit's open breaks it; without one (a file the runner
    // does not own) the clock shows it.
    for (const char* fail : {"edit-in-place", "edit-in-place,lease=EACCES"}) {
        put("vuro000.vrx", original);
        put("vuro001.vrx", "200\r\n1\r\nbody\r\n");
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 1) << fail;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << fail;
        EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n") << fail;
        EXPECT_TRUE(get("vuro000.vrx") == edited)
            << fail << ": the version written in place is lost";
        EXPECT_EQ(get("vuro001.vrx"), "200\r\n1\r\nbody\r\n") << fail;
        EXPECT_FALSE(exists("temp.vrx")) << fail;
    }
}

// A loop-mounted ext4 image with 128-byte inodes, which stamps whole
// seconds, at `mount_point`; unmounted when it goes.
struct SecondsImage {
    std::string image, mount_point;
    bool mounted = false;

    SecondsImage(const std::string& image_path, const std::string& at)
        : image(image_path), mount_point(at) {
        std::string make = "mkdir -p " + at + " && mkfs.ext4 -q -F -I 128 " + image +
                           " 8M >/dev/null 2>&1 && mount -o loop " + image + " " + at;
        mounted = std::system(make.c_str()) == 0;
    }
    ~SecondsImage() {
        if (mounted) umount2(mount_point.c_str(), MNT_DETACH);
        unlink(image.c_str());
    }
};

// The same save in place, within the second, of a data file that is the
// runner's link to a file on a file system that stamps whole seconds, while
// temp.vrx lies on one that stamps nanoseconds: temp.vrx's clock passes the
// data file's change time at once and shows nothing of the other clock.
TEST_F(ConcurrencyTest, AVersionWrittenInPlaceOnAnotherFileSystemIsNeverOverwritten) {
    if (!can_fail_calls() || geteuid() != 0) GTEST_SKIP() << "needs root and the preload library";
    if (is_network_share(dir)) GTEST_SKIP() << "the image is a local disk's";
    if (std::system("command -v mkfs.ext4 >/dev/null") != 0) GTEST_SKIP() << "needs e2fsprogs";
    SecondsImage other(dir + ".img", path("other"));
    ASSERT_TRUE(other.mounted);
    const EditedInPlace file = edited_in_place();
    const std::string& original = file.original;
    const std::string& edited = file.edited;
    // The save comes as the tool writes temp.vrx, or just as it looks at the
    // name before the replacement: the content is read again after that.
    for (const char* fail : {"edit-in-place,lease=EACCES", "edit-in-place", "edit-at-check",
                             "edit-at-check,lease=EACCES"}) {
        put("other/vuro000.vrx", original);
        unlink(path("vuro000.vrx").c_str());
        ASSERT_EQ(symlink("other/vuro000.vrx", path("vuro000.vrx").c_str()), 0);
        put("vuro001.vrx", "200\r\n1\r\nbody\r\n");
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 1) << fail;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << fail;
        EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n") << fail;
        // The name, a link still, leads to the version written in place.
        struct stat named;
        EXPECT_TRUE(lstat(path("vuro000.vrx").c_str(), &named) == 0 && S_ISLNK(named.st_mode))
            << fail;
        EXPECT_TRUE(get("vuro000.vrx") == edited)
            << fail << ": the name lost the version written in place";
        EXPECT_EQ(get("vuro001.vrx"), "200\r\n1\r\nbody\r\n") << fail;
        EXPECT_FALSE(exists("temp.vrx")) << fail;
    }
}

// A change time ahead of the clock (a clock set back, a disk written on a
// machine whose clock was fast, vfat's local time east of UTC) is no change
// made during the run: the file converts like any other, at once, on a file
// system that stamps in nanoseconds and on one that stamps whole seconds.
// ext4 is the file system whose change times debugfs can set.
TEST_F(ConcurrencyTest, AFileChangedAheadOfTheClockConvertsLikeAnyOther) {
    if (geteuid() != 0 || tool_is_foreign()) GTEST_SKIP() << "a loop mount needs root";
    // The image stands for a local disk: on the test machine's shares its
    // loop mount is refused (EPERM).
    if (is_network_share(dir)) GTEST_SKIP() << "the image is a local disk's";
    if (std::system("command -v mkfs.ext4 debugfs >/dev/null") != 0)
        GTEST_SKIP() << "needs e2fsprogs";
    const std::string content = "200\r\n1\r\nbody\r\n";
    // The image is made from the scratch directory and mounted over it.
    put("vuro001.vrx", content);
    const std::string image = dir + ".img";
    for (const char* inode_size : {"256", "128"}) {
        SCOPED_TRACE(std::string(inode_size) + "-byte inodes");
        long ahead = static_cast<long>(std::time(nullptr)) + 3600;
        std::string make = "mkfs.ext4 -q -F -I " + std::string(inode_size) + " -d " + dir + " " +
                           image +
                           " 4M >/dev/null 2>&1 && debugfs -w -R 'sif /vuro001.vrx ctime @" +
                           std::to_string(ahead) + "' " + image + " 2>/dev/null && mount -o loop " +
                           image + " " + dir;
        ASSERT_EQ(std::system(make.c_str()), 0);
        mounted = true;
        struct stat st;
        ASSERT_EQ(stat(path("vuro001.vrx").c_str(), &st), 0);
        ASSERT_EQ(st.st_ctime, ahead);
        ToolRun result = run();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, listing({"vuro001.vrx"}));
        EXPECT_EQ(get("vuro001.vrx"), "210 1 1\r\nbody\r\n");
        EXPECT_FALSE(exists("temp.vrx"));
        EXPECT_EQ(umount2(dir.c_str(), 0), 0);
        mounted = false;
        unlink(image.c_str());
    }
}

// The directory is opened for its listing and its sync. Not being allowed to
// list it is no reason to stop; anything else that keeps the run from
// opening it is.
TEST_F(ConcurrencyTest, ADirectoryThatCannotBeOpenedStopsTheRun) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
    ToolRun result = run({}, {.fail = "open-directory=EMFILE"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER_LINE);
    EXPECT_EQ(result.err, "temp.vrx: Too many open files\r\n");
    EXPECT_EQ(get("vuro000.vrx"), "200\r\n1\r\nbody\r\n");
}

// Another run, here or on another machine sharing the directory, holds a
// write lock on its temp.vrx from the start of its pass, and from the moment
// it makes it its own again after each replacement until it has renamed it.
// Such a file is never taken for a leftover: a run that finds it stops before
// it lists anything.
TEST_F(ConcurrencyTest, ATempFileLockedByAnotherRunStopsTheRun) {
    if (tool_is_foreign()) GTEST_SKIP() << "the lock is taken here the Linux way";
    // "as-nfs": a directory on NFS, as far as the tool can tell.
    for (const char* fail : {static_cast<const char*>(nullptr), "as-nfs"}) {
        if (fail && !can_fail_calls()) {
            std::printf("skipped %s: needs the preload library in a native tool\n", fail);
            continue;
        }
        const char* where = fail ? fail : "local";
        put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
        put("temp.vrx", "another run's");
        int held = open(path("temp.vrx").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
        const std::vector<EntryStamp> before = stamps();
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 1) << where;
        EXPECT_EQ(result.out, BANNER_LINE) << where;
        EXPECT_EQ(result.err, REFUSAL) << where;
        EXPECT_EQ(stamps(), before) << where;
        EXPECT_EQ(get("temp.vrx"), "another run's") << where;
        close(held);

        // The run that held it is gone: what it left is a leftover like any other.
        result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 0) << where;
        EXPECT_EQ(get("vuro000.vrx"), "210 1 0\r\nbody\r\n") << where;
        EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"}) << where;
        unlink(path("vuro000.vrx").c_str());
    }
}

// The moments at which another run can meet this one at temp.vrx, played by
// the preload library. Whatever happens, a run installs its own file only,
// removes no file another run holds, and stops with an access error once it
// knows another run is at work.
TEST_F(ConcurrencyTest, AnotherRunAtTheTempFileIsNeitherInstalledNorRemoved) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    struct Meeting {
        const char* fail;
        const char* leftover;  // a temp.vrx in the directory beforehand, or nullptr
        bool refused;          // the run stops where it would first need temp.vrx
        const char* temp_left; // what temp.vrx holds afterwards, or nullptr when gone
    };
    const Meeting meetings[] = {
        // The other run took the new file for a leftover before it was
        // locked, and has its own there.
        {"steal-temp", nullptr, true, "other run"},
        // It is taking it: it holds the new file's lock, and will remove it.
        {"lock=EAGAIN", nullptr, true, ""},
        // It took the new file for a leftover, removed it, and has not yet
        // made its own: this run makes it again and goes on, as the other
        // stops when it finds it locked (were both to stop, neither would
        // convert).
        {"drop-temp", nullptr, false, nullptr},
        // It made its own right after this run removed a leftover.
        {"race-temp", "left over", true, "other run"},
        // The leftover was its file: it renamed it into place and made its
        // next one while this run was looking at it.
        {"move-temp", "left over", true, "other run"},
        // No record locks to be had: as before, a run on its own goes on.
        {"lock=ENOLCK", "left over", false, nullptr},
    };
    // The meeting comes at the start of the pass, before anything is listed.
    for (bool shared : {false, true}) {
        for (const Meeting& meeting : meetings) {
            const std::string fail = std::string(meeting.fail) + (shared ? ",as-nfs" : "");
            put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
            if (meeting.leftover) put("temp.vrx", meeting.leftover);
            ToolRun result = run({}, {.fail = fail.c_str()});
            if (meeting.refused) {
                EXPECT_EQ(result.status, 1) << fail;
                EXPECT_EQ(result.out, BANNER_LINE) << fail;
                EXPECT_EQ(result.err, REFUSAL) << fail;
                EXPECT_EQ(get("vuro000.vrx"), "200\r\n1\r\nbody\r\n") << fail;
            } else {
                EXPECT_EQ(result.status, 0) << fail;
                EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << fail;
                EXPECT_EQ(result.err, "") << fail;
                EXPECT_EQ(get("vuro000.vrx"), "210 1 0\r\nbody\r\n") << fail;
            }
            if (meeting.temp_left) {
                EXPECT_EQ(get("temp.vrx"), meeting.temp_left) << fail;
                unlink(path("temp.vrx").c_str());
            }
            EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"}) << fail;
        }
    }
}

// True once the run has made one of `held` in the directory `dir`, held at
// a call by the preload library; false when it ended without coming there.
bool held_at(const std::string& dir, const std::vector<std::string>& held,
             const StartedRun& started) {
    constexpr int WAIT_LIMIT_MS = 30000;
    for (int waited = 0; waited < WAIT_LIMIT_MS; ++waited) {
        for (const std::string& name : held)
            if (access((dir + "/" + name).c_str(), F_OK) == 0) return true;
        char stat_path[64], state = 'Z';
        std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(started.pid));
        if (std::FILE* file = std::fopen(stat_path, "r")) {
            if (std::fscanf(file, "%*d %*s %c", &state) != 1) state = 'Z';
            std::fclose(file);
        }
        if (state == 'Z') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Whether the system grants read leases in `dir`: where it does not (leases
// turned off, a share whose server granted the client none), the tool
// cannot tell a file open for writing, and the guide says so.
bool leases_granted(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool granted = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (fd >= 0) close(fd);
    return granted;
}

// Under a lease on a local file system the lease is the proof: a data file
// written just before the run, on a file system that stamps whole seconds,
// is converted without waiting for that clock to pass its change time (the
// wait stamps temp.vrx anew, which the trace would show). Without a lease
// the wait stays, as the tests of versions written within one tick show.
TEST_F(ConcurrencyTest, ALeaseOnALocalFileSystemNeedsNoWaitForTheClock) {
    if (!can_fail_calls() || geteuid() != 0) GTEST_SKIP() << "needs root and a native tool";
    if (is_network_share(dir)) GTEST_SKIP() << "the image is a local disk's";
    if (std::system("command -v mkfs.ext4 >/dev/null && command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "needs e2fsprogs and strace";
    SecondsImage coarse(dir + ".img", path("coarse"));
    ASSERT_TRUE(coarse.mounted);
    put("coarse/vuro000.vrx", "200\r\n1\r\nbody\r\n");
    if (!leases_granted(path("coarse/vuro000.vrx"))) GTEST_SKIP() << "no read leases here";
    const std::string trace = dir + ".trace";
    const std::string command = "cd " + coarse.mount_point +
                                " && strace -f -qq -e trace=utimensat -o " + trace + " " +
                                std::getenv("VRXPORT_TOOL") + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(get("coarse/vuro000.vrx"), "210 1 0\r\nbody\r\n");
    std::ifstream traced(trace);
    const std::string calls((std::istreambuf_iterator<char>(traced)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(calls, "") << "the run waited for the clock under its lease";
    unlink(trace.c_str());
}

// Another program, an instrument's recorder, holds a data file open for
// writing across the whole run and writes to it afterwards: the file counts
// as absent, as one held locked does, and what it writes lands under its
// name. The same through a writable mapping whose descriptor is closed.
TEST_F(ConcurrencyTest, AFileHeldOpenForWritingAcrossTheRunIsLeftToItsWriter) {
    if (tool_is_foreign())
        GTEST_SKIP() << "Windows refuses a writer's file: win32_sharing_test.cpp";
    const std::string original = "200\r\n1\r\nrecorded so far\r\n";
    const std::string line = "recorded after the run\r\n";
    put("vuro000.vrx", original);
    if (is_network_share(dir) || !leases_granted(path("vuro000.vrx")))
        GTEST_SKIP() << "no read leases here: the guide tells the user to close the program";
    struct Writer {
        const char* what;
        int flags;
        bool mapped;
    };
    for (const Writer& writer : {Writer{"appending", O_WRONLY | O_APPEND, false},
                                 Writer{"reading and writing", O_RDWR, false},
                                 Writer{"through a shared mapping", O_RDWR, true}}) {
        put("vuro000.vrx", original);
        put("vuro001.vrx", "200\r\n1\r\nbody\r\n");
        int fd = open(path("vuro000.vrx").c_str(), writer.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* mapping = MAP_FAILED;
        if (writer.mapped) {
            mapping = mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(mapping, MAP_FAILED);
            close(fd);
        }
        ToolRun result = run();
        EXPECT_EQ(result.status, 0) << writer.what << ": " << result.err;
        EXPECT_EQ(result.out, listing({"vuro001.vrx"})) << writer.what;
        std::string expected = original;
        if (writer.mapped) {
            std::memcpy(static_cast<char*>(mapping) + 8, "RECORDED", 8);
            expected.replace(8, 8, "RECORDED");
            munmap(mapping, original.size());
        } else {
            if (writer.flags == O_RDWR) lseek(fd, 0, SEEK_END);
            ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            close(fd);
            expected += line;
        }
        EXPECT_EQ(get("vuro000.vrx"), expected) << writer.what << ": the writer's data is lost";
        EXPECT_EQ(get("vuro001.vrx"), "210 1 1\r\nbody\r\n") << writer.what;
        EXPECT_FALSE(exists("temp.vrx")) << writer.what;
    }
}

// The writer opens the data file while the run has it read and converted,
// held just before the converted file is flushed, and writes only after the
// run: the run stops there, as for a version saved meanwhile, and the line
// lands under the data file's name. Its open waits only until the run gives
// the lease up. A program that opens the file for reading alone stops
// nothing.
TEST_F(ConcurrencyTest, AFileOpenedForWritingDuringTheRunIsLeftToItsWriter) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    const std::string original = "200\r\n1\r\nrecorded so far\r\n";
    const std::string line = "recorded after the run\r\n";
    put("vuro000.vrx", original);
    if (is_network_share(dir) || !leases_granted(path("vuro000.vrx")))
        GTEST_SKIP() << "no read leases here: the guide tells the user to close the program";
    for (bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "opened for writing" : "opened for reading");
        put("vuro000.vrx", original);
        put("vuro001.vrx", "200\r\n1\r\nbody\r\n");
        unlink(path("go-fsync").c_str());
        unlink(path("held-fsync").c_str());
        StartedRun started = start({}, {.fail = "hold-fsync"});
        ASSERT_TRUE(held_at(dir, {"held-fsync"}, started));
        auto opening = std::chrono::steady_clock::now();
        int fd = open(path("vuro000.vrx").c_str(),
                      (writing ? O_WRONLY | O_APPEND : O_RDONLY) | O_CLOEXEC);
        auto waited = std::chrono::steady_clock::now() - opening;
        ASSERT_GE(fd, 0);
        std::printf("the open waited %lld ms for the lease\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        put("go-fsync", "");
        ToolRun result = finish(started);
        std::string expected = original;
        if (writing) {
            ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            expected += line;
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n");
            EXPECT_EQ(result.out, listing({"vuro000.vrx"}));
            EXPECT_EQ(get("vuro001.vrx"), "200\r\n1\r\nbody\r\n");
        } else {
            expected = "210 1 0\r\nrecorded so far\r\n";
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, listing({"vuro000.vrx", "vuro001.vrx"}));
        }
        close(fd);
        EXPECT_EQ(get("vuro000.vrx"), expected) << "the writer's data is lost";
        EXPECT_FALSE(exists("temp.vrx"));
    }
}

// A write in place to `file` that keeps its size and its times: the times are
// set on the open file first, as a copying tool sets them, and an SMB server
// keeps a write time so set through the writes that follow.
void write_in_place_keeping_times(const std::string& file, off_t at, const std::string& text) {
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    struct stat before;
    ASSERT_EQ(fstat(fd, &before), 0);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(futimens(fd, times), 0);
    EXPECT_EQ(pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(close(fd), 0);
}

// Waits until the lease held on `fd` is being broken, and lets it go.
bool lease_broken(int fd) {
    constexpr int WAIT_LIMIT_MS = 10000;
    for (int waited = 0; waited < WAIT_LIMIT_MS; ++waited) {
        if (fcntl(fd, F_GETLEASE) != F_RDLCK) return fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Another machine saves a version in place while the run converts the
// file, through its own mount of the same share, and keeps the file's times
// (on SMB the stamp then shows nothing). The run, held at the flush of its
// temp.vrx, goes on once this machine's client has been told: the server
// takes back the client's lease on the file before the other's write,
// which the test sees through a lease of its own. With the run's lease
// that break shows; without one (the preload library refuses it), the
// content read again, no longer from the client's cache, does. Run by the
// test machine's network job, which names the other mount of the
// scratch directory's share, on SMB: there the two mounts are two clients
// to the server, while an NFSv4 server takes both for one client (one
// host, one identity), whose delegation a write through either keeps.
TEST_F(ConcurrencyTest, AVersionWrittenInPlaceThroughAnotherMachineIsNeverOverwritten) {
    const char* here = std::getenv("TMPDIR");
    const char* there = std::getenv("VRXPORT_OTHER_CLIENT");
    if (!can_fail_calls() || !here || !there || !dir.starts_with(here) || !is_smb_share(dir))
        GTEST_SKIP()
            << "needs an SMB share mounted as a second machine would (VRXPORT_OTHER_CLIENT)";
    const std::string original = "200\r\n1\r\n" + std::string(4000, 'a') + "\r\n";
    std::string edited = original;
    edited.replace(100, 6, "EDITED");
    const std::string through_other = there + path("vuro000.vrx").substr(std::strlen(here));
    put("vuro000.vrx", original);
    if (!leases_granted(path("vuro000.vrx")))
        GTEST_SKIP() << "this client holds no lease of the server's on the share's files";
    std::signal(SIGIO, SIG_IGN); // the test's own lease is looked at, not signalled
    for (const char* fail : {"hold-fsync", "hold-fsync,lease=EINVAL"}) {
        SCOPED_TRACE(fail);
        put("vuro000.vrx", original);
        put("vuro001.vrx", "200\r\n1\r\nbody\r\n");
        unlink(path("go-fsync").c_str());
        unlink(path("held-fsync").c_str());
        StartedRun started = start({}, {.fail = fail});
        ASSERT_TRUE(held_at(dir, {"held-fsync"}, started));
        int watched = open(path("vuro000.vrx").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(fcntl(watched, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
        write_in_place_keeping_times(through_other, 100, "EDITED");
        EXPECT_TRUE(lease_broken(watched)) << "the client was never told of the write";
        close(watched);
        put("go-fsync", "");
        ToolRun result = finish(started);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n");
        EXPECT_EQ(result.out, listing({"vuro000.vrx"}));
        EXPECT_TRUE(get("vuro000.vrx") == edited) << "the version saved elsewhere is lost";
        EXPECT_EQ(get("vuro001.vrx"), "200\r\n1\r\nbody\r\n");
        EXPECT_FALSE(exists("temp.vrx"));
    }
    std::signal(SIGIO, SIG_DFL);
}

// Another machine's run takes this run's new temp.vrx for a leftover before
// this run holds it: removes it and puts its own there, which it holds. This
// run, held before its lock, must then find the name no longer its own and
// install nothing. An NFSv4 client answers an open of the name from the open
// this run holds on its own file, without asking the server, so a look by
// open would take the other's file for its own.
TEST_F(ConcurrencyTest, ATempFileTakenThroughAnotherMachineIsNeverInstalled) {
    const char* here = std::getenv("TMPDIR");
    const char* there = std::getenv("VRXPORT_OTHER_CLIENT");
    // On SMB the name of a file held open stays taken until it is closed.
    if (!can_fail_calls() || !here || !there || !dir.starts_with(here) || !is_network_share(dir) ||
        is_smb_share(dir))
        GTEST_SKIP() << "needs an NFS share mounted as a second machine would "
                        "(VRXPORT_OTHER_CLIENT)";
    const std::string original = "200\r\n1\r\nbody\r\n";
    const std::string others = "another machine's file\r\n";
    const std::string through_other = there + path("temp.vrx").substr(std::strlen(here));
    put("vuro000.vrx", original);
    StartedRun started = start({}, {.fail = "hold-lock"});
    ASSERT_TRUE(held_at(dir, {"held-lock"}, started));
    EXPECT_EQ(unlink(through_other.c_str()), 0) << std::strerror(errno);
    int made = open(through_other.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(made, 0) << std::strerror(errno);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    EXPECT_EQ(fcntl(made, F_SETLK, &whole), 0) << std::strerror(errno);
    EXPECT_EQ(write(made, others.data(), others.size()), static_cast<ssize_t>(others.size()));
    put("go-lock", "");
    ToolRun result = finish(started);
    close(made);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, REFUSAL);
    EXPECT_TRUE(get("vuro000.vrx") == original) << "the other machine's file was installed";
    EXPECT_TRUE(get("temp.vrx") == others) << "the other machine's file was removed";
}

// Two runs meet at a symbolic link left under temp.vrx, replayed call by
// call: B has found it and is held just before it would remove what the
// name leads to; A then starts, finds it too, converts vuro000.vrx and is
// held just before it renames its temp.vrx into place; B goes on, and is
// held again once it holds a temp.vrx; then A goes on. Were B to remove by
// name, unheld, what it found, it would remove A's file, and A would install
// B's empty one. Neither run removes what it cannot hold: both refuse the
// link, which stays, and no data file is ever empty or another's.
TEST_F(ConcurrencyTest, ALeftoverLinkNeverLetsARunInstallAnothersFile) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    const std::string ORIGINAL = "200\r\n1\r\nbody\r\n";
    const std::string CONVERTED = "210 1 0\r\nbody\r\n";
    put("vuro000.vrx", ORIGINAL);
    ASSERT_EQ(symlink("nowhere", path("temp.vrx").c_str()), 0);
    auto whole = [&](const char* when) {
        std::string now = get("vuro000.vrx");
        EXPECT_TRUE(now == ORIGINAL || now == CONVERTED) << when << ": " << now.size() << " bytes";
    };
    // B comes to its removal, or, having refused the link, to its listing.
    StartedRun b = start({}, {.fail = "hold-unlink,hold-list"});
    held_at(dir, {"held-unlink", "held-list"}, b);
    bool b_held = exists("held-unlink");
    StartedRun a = start({}, {.fail = "hold-rename"});
    bool a_held = held_at(dir, {"held-rename"}, a);
    if (b_held) {
        put("go-unlink", "");
        held_at(dir, {"held-list"}, b);
    }
    if (a_held) put("go-rename", "");
    ToolRun a_result = finish(a);
    whole("after A");
    put("go-list", "");
    ToolRun b_result = finish(b);
    whole("after B");
    for (const ToolRun* result : {&a_result, &b_result}) {
        EXPECT_EQ(result->status, 1);
        EXPECT_EQ(result->out, listing({"vuro000.vrx"}));
        EXPECT_EQ(result->err, REFUSAL);
    }
    EXPECT_FALSE(a_held) << "A came to rename a temp.vrx";
    EXPECT_FALSE(b_held) << "B came to remove temp.vrx";
    char target[16] = {};
    EXPECT_EQ(readlink(path("temp.vrx").c_str(), target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "nowhere");
    EXPECT_EQ(get("vuro000.vrx"), ORIGINAL);
}

// A run that could not claim temp.vrx at the start of its pass reports that
// at its first conversion rather than claim it then: another run may have
// taken the directory meanwhile and be ahead of it in the same pass, at the
// very file it would convert.
TEST_F(ConcurrencyTest, ARunThatCouldNotClaimTheTempFileNeverClaimsItLater) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    for (const char* fail : {"create-temp-once=EIO", "create-temp-once=EIO,as-nfs"}) {
        put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
        ToolRun result = run({}, {.fail = fail});
        EXPECT_EQ(result.status, 1) << fail;
        EXPECT_EQ(result.out, listing({"vuro000.vrx"})) << fail;
        EXPECT_EQ(result.err, "temp.vrx: Input/output error\r\n") << fail;
        EXPECT_EQ(get("vuro000.vrx"), "200\r\n1\r\nbody\r\n") << fail;
        EXPECT_EQ(list(), std::vector<std::string>{"vuro000.vrx"}) << fail;
    }
}

// An NFS server makes the file of an exclusive create without permission
// bits, which the client sets in a second request: another run's temp.vrx
// met in between is an empty file with none, and the run stops before it
// lists anything, as at any other run's temp.vrx. Anywhere else, or with
// content, such a file is a read-only leftover, reported where it is needed.
TEST_F(ConcurrencyTest, AnEmptyTempFileWithoutPermissionsOnNfsIsAnotherRunsNewFile) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    if (is_network_share(dir)) GTEST_SKIP() << "plays NFS on a local file system";
    struct Case {
        const char* content;
        const char* fail;
        bool another_run;
    };
    const Case cases[] = {
        {"", "as-nfs", true}, {"", nullptr, false}, {"left over", "as-nfs", false}};
    for (const Case& c : cases) {
        const std::string where = std::string(c.fail ? c.fail : "local") + " '" + c.content + "'";
        put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
        put("temp.vrx", c.content);
        ASSERT_EQ(chmod(path("temp.vrx").c_str(), 0), 0);
        ToolRun result = run({}, {.fail = c.fail});
        EXPECT_EQ(result.status, 1) << where;
        std::vector<std::string> listed;
        if (!c.another_run) listed.push_back("vuro000.vrx");
        EXPECT_EQ(result.out, listing(listed)) << where;
        EXPECT_EQ(result.err, REFUSAL) << where;
        EXPECT_EQ(get("vuro000.vrx"), "200\r\n1\r\nbody\r\n") << where;
        ASSERT_EQ(chmod(path("temp.vrx").c_str(), 0600), 0);
        EXPECT_EQ(get("temp.vrx"), c.content) << where;
        ASSERT_EQ(unlink(path("temp.vrx").c_str()), 0);
    }
}

// An interrupting signal while the run makes temp.vrx its own finds no file
// of this run's to remove, and leaves the one another run put there.
TEST_F(ConcurrencyTest, ASignalNeverRemovesAnotherRunsTempFile) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    put("vuro000.vrx", "200\r\n1\r\nbody\r\n");
    ToolRun result = run({}, {.fail = "signal-at-temp"});
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(get("vuro000.vrx"), "200\r\n1\r\nbody\r\n");
    EXPECT_EQ(get("temp.vrx"), "other run");
}

// Each group of runs is started together, many times over; the later runs
// are held back by a random delay of up to about one pass, so that they come
// at every moment of the first one's pass as well as at its very start.
// `fail` is passed to every run: "as-nfs,flock=ENOLCK" plays runs on
// different machines sharing an NFS directory, none of which sees the others'
// mark on the directory: each keeps the others out with the temp.vrx it holds
// from the start of its pass and again after each replacement.
void ConcurrencyTest::start_groups_together(const char* fail) {
    use_tmpfs("size=256m"); // quick, and the lock does not depend on it
    const DataSet set{225, 4};
    ASSERT_TRUE(write_data_set(dir, set));
    ASSERT_EQ(run().status, 0);
    auto started_at = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"-r"}).status, 0);
    const auto pass_time = std::chrono::steady_clock::now() - started_at;

    std::vector<std::string> all;
    for (int number = 0; number < set.files; ++number)
        all.push_back(data_file(number));
    const std::string full_listing = listing(all);

    const std::vector<std::vector<std::string>> groups = {
        {"", ""}, {"", "-r"}, {"-r", ""}, {"-r", "-r"}, {"", "-r", "", "-r"}};
    // A sanitized tool, or one run by an emulator, is slow: the release pass
    // of the native tool does the many repetitions.
#if defined(__SANITIZE_ADDRESS__)
    const int REPETITIONS = 4;
#else
    const int REPETITIONS = tool_is_foreign() ? 1 : 24;
#endif
    std::mt19937 random(std::random_device{}());
    int runs = 0, refused = 0;
    for (int repetition = 0; repetition < REPETITIONS; ++repetition) {
        for (const std::vector<std::string>& group : groups) {
            int gate[2];
            ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
            std::vector<StartedRun> started;
            for (const std::string& direction : group) {
                RunOptions options;
                options.gate_fd = gate[0];
                options.fail = fail;
                started.push_back(start(direction.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{direction},
                                        options));
            }
            close(gate[0]);
            // The first run goes at once, the others one by one after it.
            ASSERT_EQ(write(gate[1], "g", 1), 1);
            for (std::size_t i = 1; i < group.size(); ++i) {
                std::uniform_int_distribution<long> delay(
                    0, repetition % 2 == 0 ? 0 : pass_time.count());
                std::this_thread::sleep_for(std::chrono::steady_clock::duration(delay(random)));
                ASSERT_EQ(write(gate[1], "g", 1), 1);
            }
            close(gate[1]);

            // Each run went through every file or refused before listing any;
            // between machines, a run may also stop at its next conversion when
            // another started in the moment after its last replacement.
            std::vector<Form> targets;
            for (std::size_t i = 0; i < group.size(); ++i) {
                ToolRun result = finish(started[i]);
                ++runs;
                if (result.status == 1 && result.err == REFUSAL) {
                    ++refused;
                    if (fail)
                        EXPECT_TRUE(full_listing.starts_with(result.out)) << result.out;
                    else
                        EXPECT_EQ(result.out, BANNER_LINE);
                    continue;
                }
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(result.out, full_listing);
                targets.push_back(group[i].empty() ? Form::upgraded : Form::downgraded);
            }
            ASSERT_FALSE(targets.empty()) << "every run refused";

            ASSERT_FALSE(exists("temp.vrx"));
            if (fail) {
                // Between machines, a run held up between two conversions can
                // be overtaken by a whole pass of another, and both finish:
                // every file is still wholly one of its forms.
                for (int number = 0; number < set.files; ++number)
                    ASSERT_NE(form_of(dir, set, number), Form::broken) << data_file(number);
                continue;
            }
            // One pass after the other: the whole set is in the form of
            // whichever came last, and no file is in any other.
            Form first = form_of(dir, set, 0);
            EXPECT_NE(std::find(targets.begin(), targets.end(), first), targets.end())
                << form_name(first);
            for (int number = 1; number < set.files; ++number)
                ASSERT_EQ(form_of(dir, set, number), first)
                    << data_file(number) << " after runs " << ::testing::PrintToString(group)
                    << " of which " << targets.size() << " went through";
        }
    }
    std::printf("%d runs in %d groups started together, %d refused\n", runs,
                REPETITIONS * static_cast<int>(groups.size()), refused);
    RecordProperty("runs", runs);
    RecordProperty("refused", refused);
    EXPECT_GT(refused, 0) << "the runs never met";
}

TEST_F(ConcurrencyTest, RunsStartedTogetherNeverMixTheirWork) {
    start_groups_together(nullptr);
}

TEST_F(ConcurrencyTest, RunsOnDifferentMachinesNeverMixTheirWork) {
    if (!can_fail_calls()) GTEST_SKIP() << "needs the preload library in a native tool";
    start_groups_together("as-nfs,flock=ENOLCK");
}

} // namespace
