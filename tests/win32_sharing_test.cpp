// The Windows build beside other programs that hold its files: share modes,
// locked files, the retried replacement, a version saved during a run, file
// attributes and access control lists, through the Win32 API. Runs under
// Wine in the cross build, or on Windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

const char BANNER_LINE[] = "vrxport - VURO data file header converter (VER200 <-> VER210)\r\n";
const std::string VER200_FILE = "200\r\n42\r\nbody\r\n";
const std::string CONVERTED_FILE_0 = "210 42 0\r\nbody\r\n";
// A last write time no file here has: April 2009.
const FILETIME LONG_AGO = {0, 30000000};

// The tool's files have ASCII names.
std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// VRXPORT_TOOL names vrxport.exe; a Unix path, as CTest gives it under Wine,
// is reached through drive Z:.
std::wstring tool_path() {
    const char* tool = std::getenv("VRXPORT_TOOL");
    std::string path = tool && *tool ? tool : "vrxport.exe";
    if (path[0] == '/') {
        path = "Z:" + path;
        std::replace(path.begin(), path.end(), '/', '\\');
    }
    return widen(path);
}

// Writes `bytes` as the whole content of a file just opened, and closes it;
// false when it could not be opened or written.
bool write_whole(HANDLE file, const std::string& bytes) {
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    bool written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                   SetEndOfFile(file);
    CloseHandle(file);
    return written;
}

struct ToolRun {
    DWORD status = 0;
    std::string out;
    std::string err;
};

std::string read_all(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

class SharingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t base[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
        static int count = 0;
        dir = std::wstring(base) + L"vrxport-sharing-" + std::to_wstring(GetCurrentProcessId()) +
              L"-" + std::to_wstring(++count);
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    }

    void TearDown() override {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring file = dir + L"\\" + entry.cFileName;
                SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(file.c_str());
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }

    std::wstring path(const char* name) const { return dir + L"\\" + widen(name); }

    void put(const char* name, const std::string& bytes) {
        HANDLE file = CreateFileW(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
        CloseHandle(file);
    }

    std::string get(const char* name) const {
        HANDLE file = CreateFileW(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return "(cannot be opened)";
        std::string text = read_all(file);
        CloseHandle(file);
        return text;
    }

    bool exists(const char* name) const {
        return GetFileAttributesW(path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // Waits until a file of that name exists, for at most 30 s.
    bool wait_for(const char* name) const {
        for (int wait = 0; wait < 30000; ++wait) {
            if (exists(name)) return true;
            Sleep(1);
        }
        return false;
    }

    // Waits until a file of that name holds something, for at most 30 s: the
    // temp.vrx a run claims at its start is empty until a conversion is under
    // way.
    bool wait_for_content(const char* name) const {
        for (int wait = 0; wait < 30000; ++wait) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (GetFileAttributesExW(path(name).c_str(), GetFileExInfoStandard, &data) &&
                (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0))
                return true;
            Sleep(1);
        }
        return false;
    }

    // Makes `name` a file symbolic link to `target`; nullptr, or why it
    // cannot be done here.
    const char* make_file_link(const char* name, const wchar_t* target) const {
        if (!CreateSymbolicLinkW(path(name).c_str(), target,
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
            return "cannot make a symbolic link here (developer mode or privilege)";
        DWORD attributes = GetFileAttributesW(path(name).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return "Wine 8 makes no symbolic link: CreateSymbolicLinkW succeeds, nothing is made";
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            return "Wine shows a symbolic link as the file it points to";
        return nullptr;
    }

    // A file's DACL as SDDL: its entries in order, with their flags, and
    // whether it is protected from inheritance.
    std::string dacl_of(const char* name) const { return dacl_at(path(name)); }

    std::string dacl_at(const std::wstring& file) const {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
            return "(cannot be read)";
        LPSTR text = nullptr;
        std::string dacl = "(cannot be written out)";
        if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
                descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
            dacl = text;
            LocalFree(text);
        }
        LocalFree(descriptor);
        return dacl;
    }

    // Sets a file's DACL from SDDL, protected from inheritance or not as the
    // SDDL says.
    bool set_dacl(const char* name, const std::string& sddl) const {
        return set_dacl_at(path(name), sddl);
    }

    bool set_dacl_at(std::wstring file, const std::string& sddl) const {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor, nullptr))
            return false;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        GetSecurityDescriptorControl(descriptor, &control, &revision);
        SECURITY_INFORMATION which =
            DACL_SECURITY_INFORMATION |
            ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION);
        bool set = SetNamedSecurityInfoW(file.data(), SE_FILE_OBJECT, which, nullptr, nullptr, dacl,
                                         nullptr) == ERROR_SUCCESS;
        LocalFree(descriptor);
        return set;
    }

    // Opens a file as another program would, and keeps it open.
    HANDLE hold(const char* name, DWORD access, DWORD share) const {
        HANDLE file = CreateFileW(path(name).c_str(), access, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << name;
        return file;
    }

    // Runs vrxport.exe in the scratch directory, its output in two pipes.
    ToolRun run(const std::wstring& args = L"") {
        ToolRun result;
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE out_read, out_write, err_read, err_write;
        EXPECT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
        EXPECT_TRUE(CreatePipe(&err_read, &err_write, &inherit, 0));
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
        std::wstring command = L"\"" + tool_path() + L"\"" + args;
        PROCESS_INFORMATION process = {};
        bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      dir.c_str(), &startup, &process);
        EXPECT_TRUE(started) << "cannot start the tool: error " << GetLastError();
        CloseHandle(out_write);
        CloseHandle(err_write);
        if (started) {
            result.out = read_all(out_read);
            result.err = read_all(err_read);
            WaitForSingleObject(process.hProcess, INFINITE);
            GetExitCodeProcess(process.hProcess, &result.status);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        CloseHandle(out_read);
        CloseHandle(err_read);
        return result;
    }

    // The name of the mutex by which runs of one machine mark their pass in
    // the scratch directory, from its identity; empty where it has none.
    std::wstring mark_name() const {
        HANDLE directory = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        FILE_ID_INFO id{};
        bool identified = directory != INVALID_HANDLE_VALUE &&
                          GetFileInformationByHandleEx(directory, FileIdInfo, &id, sizeof id);
        if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
        if (!identified) return L"";
        wchar_t name[80];
        int used = std::swprintf(name, 80, L"Global\\vrxport-%016llx-",
                                 static_cast<unsigned long long>(id.VolumeSerialNumber));
        for (BYTE byte : id.FileId.Identifier)
            used += std::swprintf(name + used, 80 - used, L"%02x", byte);
        return name;
    }

    std::wstring dir;
};

// A file another program has locked, or has open for writing (a save under
// way), may not be opened as the tool opens its data files: it is passed over.
TEST_F(SharingTest, AFileLockedByAnotherProgramCountsAsAbsent) {
    struct Holder {
        const char* what;
        DWORD access;
        DWORD share;
    };
    const Holder holders[] = {
        {"shared with nobody", GENERIC_READ, 0},
        {"open for writing", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
    };
    for (const Holder& holder : holders) {
        put("vuro001.vrx", VER200_FILE);
        put("vuro002.vrx", VER200_FILE);
        HANDLE locked = hold("vuro001.vrx", holder.access, holder.share);
        ToolRun result = run();
        CloseHandle(locked);
        EXPECT_EQ(result.status, 0u) << holder.what;
        EXPECT_EQ(result.out, std::string(BANNER_LINE) + "vuro002.vrx\r\n") << holder.what;
        EXPECT_EQ(result.err, "") << holder.what;
        EXPECT_EQ(get("vuro001.vrx"), VER200_FILE) << holder.what;
        EXPECT_EQ(get("vuro002.vrx"), "210 42 2\r\nbody\r\n") << holder.what;
    }
}

// Another program reading the file does not keep the tool from reading it;
// but the file cannot be replaced while that program may not see it deleted,
// and after a bounded wait the pass stops with the file whole.
TEST_F(SharingTest, AFileHeldOpenElsewhereIsReadButNeverReplacedUnderIt) {
    put("vuro002.vrx", VER200_FILE);
    HANDLE held = hold("vuro002.vrx", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ToolRun result = run();
    CloseHandle(held);
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.out, std::string(BANNER_LINE) + "vuro002.vrx\r\n");
    EXPECT_EQ(result.err, "vuro002.vrx: Permission denied\r\n");
    EXPECT_EQ(get("vuro002.vrx"), VER200_FILE);
    EXPECT_FALSE(exists("temp.vrx"));
}

// A virus scanner or an indexer holds the file for a moment: the replacement
// waits for it instead of failing.
TEST_F(SharingTest, AReplacementRefusedForAMomentIsTriedAgain) {
    put("vuro002.vrx", VER200_FILE);
    HANDLE held = hold("vuro002.vrx", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // Lets go shortly after the converted copy is there, while the tool is
    // trying to put it in place.
    std::thread release([&] {
        for (int wait = 0; wait < 3000 && !exists("temp.vrx"); ++wait)
            Sleep(10);
        Sleep(100);
        CloseHandle(held);
    });
    ToolRun result = run();
    release.join();
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(get("vuro002.vrx"), "210 42 2\r\nbody\r\n");
    EXPECT_FALSE(exists("temp.vrx"));
}

// A temp.vrx another program holds, or another run holds as its own (a run
// on another machine that shares the directory, which the per-machine lock
// does not keep out), cannot be deleted: the pass stops. A run's handle has
// write and delete access, and the run stops before it lists anything; a
// reader's hold is no run's, and is reported as a read-only leftover is, at
// the first conversion, with the system's error for it.
TEST_F(SharingTest, ATempFileHeldElsewhereStopsThePass) {
    struct Holder {
        const char* what;
        DWORD access;
        DWORD share;
        bool another_run; // taken for another run at work
    };
    const Holder holders[] = {
        {"a reader", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"a reader sharing only reading", GENERIC_READ, FILE_SHARE_READ, false},
        {"another run", GENERIC_WRITE | DELETE, FILE_SHARE_READ, true},
        {"a writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, true},
    };
    for (const Holder& holder : holders) {
        put("vuro002.vrx", VER200_FILE);
        put("temp.vrx", "in use");
        HANDLE held = hold("temp.vrx", holder.access, holder.share);
        ToolRun result = run();
        CloseHandle(held);
        EXPECT_EQ(result.status, 1u) << holder.what;
        EXPECT_EQ(result.out, holder.another_run ? std::string(BANNER_LINE)
                                                 : std::string(BANNER_LINE) + "vuro002.vrx\r\n")
            << holder.what;
        EXPECT_EQ(result.err, "temp.vrx: Permission denied\r\n") << holder.what;
        EXPECT_EQ(get("vuro002.vrx"), VER200_FILE) << holder.what;
        EXPECT_EQ(get("temp.vrx"), "in use") << holder.what;
    }
}

TEST_F(SharingTest, TheReadOnlyAttributeKeepsAFileAsItIs) {
    put("vuro002.vrx", VER200_FILE);
    ASSERT_TRUE(SetFileAttributesW(path("vuro002.vrx").c_str(), FILE_ATTRIBUTE_READONLY));
    ToolRun result = run();
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, "vuro002.vrx: Permission denied\r\n");
    EXPECT_EQ(get("vuro002.vrx"), VER200_FILE);
    ASSERT_TRUE(SetFileAttributesW(path("vuro002.vrx").c_str(), FILE_ATTRIBUTE_NORMAL));

    put("temp.vrx", "read-only");
    ASSERT_TRUE(SetFileAttributesW(path("temp.vrx").c_str(), FILE_ATTRIBUTE_READONLY));
    result = run();
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, "temp.vrx: Permission denied\r\n");
    EXPECT_EQ(get("vuro002.vrx"), VER200_FILE);
    EXPECT_EQ(get("temp.vrx"), "read-only");
}

TEST_F(SharingTest, TheConvertedFileStaysHidden) {
    put("vuro002.vrx", VER200_FILE);
    ASSERT_TRUE(SetFileAttributesW(path("vuro002.vrx").c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(run().status, 0u);
    EXPECT_EQ(get("vuro002.vrx"), "210 42 2\r\nbody\r\n");
    DWORD attributes = GetFileAttributesW(path("vuro002.vrx").c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

// A file symbolic link in the file set is read through and replaced by the
// converted file; the file it leads to keeps its content.
TEST_F(SharingTest, AFileSymbolicLinkIsConvertedAndReplaced) {
    put("shared.dat", VER200_FILE);
    if (const char* why = make_file_link("vuro003.vrx", L"shared.dat")) GTEST_SKIP() << why;
    if (get("vuro003.vrx") != VER200_FILE)
        GTEST_SKIP() << "Wine cannot open a file through a symbolic link it made";
    ToolRun result = run();
    EXPECT_EQ(result.status, 0u) << result.err;
    EXPECT_EQ(result.out, std::string(BANNER_LINE) + "vuro003.vrx\r\n");
    EXPECT_EQ(get("vuro003.vrx"), "210 42 3\r\nbody\r\n");
    EXPECT_EQ(GetFileAttributesW(path("vuro003.vrx").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(get("shared.dat"), VER200_FILE);
}

// One run at a time per directory: a run started while another converts
// refuses before it lists or touches anything.
TEST_F(SharingTest, ASecondRunInTheSameDirectoryIsRefused) {
    std::string large = "200\r\n42\r\n";
    while (large.size() < (64 << 20))
        large += "a line of the body that the tool will have to give a CR\n";
    put("vuro001.vrx", VER200_FILE);
    put("vuro002.vrx", large);
    // Held as a scanner would, until the second run is over: the first run's
    // replacement of vuro002.vrx waits for it, however slowly the second run
    // starts on a busy machine.
    HANDLE scanner = hold("vuro002.vrx", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ToolRun first;
    std::thread converting([&] { first = run(); });
    wait_for("temp.vrx");
    ToolRun second = run(L" -r");
    CloseHandle(scanner);
    converting.join();
    EXPECT_EQ(second.status, 1u);
    EXPECT_EQ(second.out, BANNER_LINE);
    EXPECT_EQ(second.err, "temp.vrx: Permission denied\r\n");
    EXPECT_EQ(first.status, 0u);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(get("vuro001.vrx"), "210 42 1\r\nbody\r\n");
    EXPECT_EQ(get("vuro002.vrx").substr(0, 12), "210 42 2\r\na ");
    EXPECT_FALSE(exists("temp.vrx"));
}

// The mutex by which runs of one machine mark their pass in a directory has
// a name anybody can foresee, from the directory's identity. A program of
// another session that takes it first keeps no run out: the run waits a
// moment for it and converts.
TEST_F(SharingTest, AMarkTakenByAnotherProgramKeepsNoRunOut) {
    const std::wstring name = mark_name();
    ASSERT_FALSE(name.empty());
    HANDLE squatted = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(squatted, nullptr);
    put("vuro002.vrx", VER200_FILE);
    ToolRun result = run();
    CloseHandle(squatted);
    EXPECT_EQ(result.status, 0u) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(get("vuro002.vrx"), "210 42 2\r\nbody\r\n");
    EXPECT_FALSE(exists("temp.vrx"));
}

// A mark under that name that this run may not open is no run's: every
// run's mark lets every user open it. A read-only leftover under it is
// refused as a leftover, at the first conversion, not taken for another
// run at work; a plain leftover is removed and the file converted.
TEST_F(SharingTest, AMarkTheRunMayNotOpenIsNoRunsMark) {
    const std::wstring name = mark_name();
    ASSERT_FALSE(name.empty());
    PSECURITY_DESCRIPTOR nobody = nullptr; // everybody denied every right
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:(D;;0x1f0001;;;WD)", SDDL_REVISION_1, &nobody, nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nobody, FALSE};
    HANDLE squatted = CreateMutexW(&attributes, TRUE, name.c_str());
    LocalFree(nobody);
    ASSERT_NE(squatted, nullptr);
    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (opened != nullptr) {
        CloseHandle(opened);
        CloseHandle(squatted);
        GTEST_SKIP() << "the system lets this user open a mutex that denies everybody";
    }
    put("vuro002.vrx", VER200_FILE);
    put("temp.vrx", "read-only");
    ASSERT_TRUE(SetFileAttributesW(path("temp.vrx").c_str(), FILE_ATTRIBUTE_READONLY));
    ToolRun refused = run();
    ASSERT_TRUE(SetFileAttributesW(path("temp.vrx").c_str(), FILE_ATTRIBUTE_NORMAL));
    ToolRun converted = run();
    CloseHandle(squatted);
    EXPECT_EQ(refused.status, 1u);
    EXPECT_EQ(refused.out, std::string(BANNER_LINE) + "vuro002.vrx\r\n");
    EXPECT_EQ(refused.err, "temp.vrx: Permission denied\r\n");
    EXPECT_EQ(converted.status, 0u) << converted.err;
    EXPECT_EQ(get("vuro002.vrx"), "210 42 2\r\nbody\r\n");
    EXPECT_FALSE(exists("temp.vrx"));
}

// A program that holds vuro000.vrx for a moment, as a virus scanner does,
// keeps the tool retrying the replacement; meanwhile another program, or a
// run of the tool on another machine that shares the directory, tries to put
// a file of its own in temp.vrx's place. It never gets that file installed:
// it is left where it was put, or the run fails. One put there in the moment
// after the replacement, before the run claims temp.vrx again, is a leftover
// to the run like any other, and removed.
TEST_F(SharingTest, AnotherProgramsFileNeverTakesTheTempFilesPlace) {
    const std::string intruder = "210 666 0\r\nnot the tool's\r\n";
    struct Intrusion {
        const char* what;
        std::function<bool()> act; // true once it has done it
    };
    const Intrusion intrusions[] = {
        {"renames its own file over it",
         [&] {
             return MoveFileExW(path("intruder.dat").c_str(), path("temp.vrx").c_str(),
                                MOVEFILE_REPLACE_EXISTING) != 0;
         }},
        {"deletes it and makes its own",
         [&] {
             if (!DeleteFileW(path("temp.vrx").c_str())) return false;
             return write_whole(CreateFileW(path("temp.vrx").c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
                                intruder);
         }},
        {"writes into it",
         [&] {
             return write_whole(CreateFileW(path("temp.vrx").c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                                intruder);
         }},
    };
    for (const Intrusion& intrusion : intrusions) {
        put("vuro000.vrx", VER200_FILE);
        put("intruder.dat", intruder);
        HANDLE scanner = hold("vuro000.vrx", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        std::atomic<bool> done{false};
        bool intruded = false;
        std::thread intruding([&] {
            if (!wait_for("temp.vrx")) return;
            while (!done && !(intruded = intrusion.act()))
                Sleep(1);
        });
        std::thread scanning([&] {
            wait_for("temp.vrx");
            Sleep(600);
            CloseHandle(scanner);
        });
        ToolRun result = run();
        scanning.join();
        done = true;
        intruding.join();
        EXPECT_NE(get("vuro000.vrx"), intruder) << intrusion.what;
        if (result.status == 0) {
            EXPECT_EQ(get("vuro000.vrx"), CONVERTED_FILE_0) << intrusion.what;
        } else {
            EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n") << intrusion.what;
            EXPECT_EQ(get("vuro000.vrx"), VER200_FILE) << intrusion.what;
        }
        if (intruded && exists("temp.vrx")) {
            EXPECT_EQ(get("temp.vrx"), intruder) << intrusion.what;
        }
        DeleteFileW(path("temp.vrx").c_str());
    }
}

// Another program saves vuro000.vrx, or touches it, while the tool converts
// it, or while a virus scanner keeps the tool from replacing it, or just as
// the scanner lets go. The tool holds the data file so that a save fails
// then instead of being lost, and checks before the replacement that the
// file is unchanged. The file always ends wholly old, converted or saved: a
// save or a touch that succeeded is never undone.
TEST_F(SharingTest, AVersionSavedDuringARunIsNeverLost) {
    std::string large = "200\r\n42\r\n";
    while (large.size() < (16 << 20))
        large += "a line of the body that the tool will have to give a CR\n";
    std::string large_converted = "210 42 0\r\n";
    for (std::size_t line = 9; line < large.size(); line = large.find('\n', line) + 1)
        large_converted += large.substr(line, large.find('\n', line) - line) + "\r\n";
    const std::string saved = "200\r\n43\r\nsaved meanwhile\r\n";
    auto save_in_place = [&] {
        return write_whole(CreateFileW(path("vuro000.vrx").c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr),
                           saved);
    };
    auto save_by_rename = [&] {
        return MoveFileExW(path("saved.dat").c_str(), path("vuro000.vrx").c_str(),
                           MOVEFILE_REPLACE_EXISTING) != 0;
    };
    auto touch = [&] {
        HANDLE file = CreateFileW(path("vuro000.vrx").c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool touched = SetFileTime(file, nullptr, nullptr, &LONG_AGO);
        CloseHandle(file);
        return touched;
    };
    auto is_saved = [&] { return get("vuro000.vrx") == saved; };
    // Whether the file under the name is still the one touched, not one put
    // in its place since.
    auto is_touched = [&] {
        HANDLE file = hold("vuro000.vrx", FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        FILETIME written{};
        GetFileTime(file, nullptr, nullptr, &written);
        CloseHandle(file);
        return CompareFileTime(&written, &LONG_AGO) == 0;
    };
    // While the tool converts a large file; or while a scanner that keeps
    // the tool from replacing a small one holds it, or just as it lets go.
    enum class When { converting, scanner_holds, scanner_lets_go };
    struct Save {
        const char* what;
        When when;
        std::function<bool()> act;  // true once it has done it
        std::function<bool()> kept; // whether what it did is still there
    };
    // A touch is not kept out by sharing: it is made while the tool cannot
    // replace the file, lest it reach a file just replaced or fall between
    // the tool's last check and its rename.
    const Save saves[] = {
        {"saved in place while converted", When::converting, save_in_place, is_saved},
        {"saved by a rename while converted", When::converting, save_by_rename, is_saved},
        {"touched while converted", When::converting, touch, is_touched},
        {"saved in place while a scanner holds it", When::scanner_holds, save_in_place, is_saved},
        {"saved by a rename as a scanner lets go", When::scanner_lets_go, save_by_rename, is_saved},
        {"touched while a scanner holds it", When::scanner_holds, touch, is_touched},
    };
    for (const Save& save : saves) {
        const bool small = save.when != When::converting;
        const std::string& original = small ? VER200_FILE : large;
        const std::string& converted = small ? CONVERTED_FILE_0 : large_converted;
        put("vuro000.vrx", original);
        put("saved.dat", saved);
        HANDLE scanner = INVALID_HANDLE_VALUE;
        if (small) scanner = hold("vuro000.vrx", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        bool done = false;
        std::thread saving([&] {
            if (!wait_for_content("temp.vrx")) return;
            if (small) Sleep(300);
            if (save.when == When::scanner_lets_go) CloseHandle(scanner);
            done = save.act();
            if (save.when != When::scanner_holds) return;
            // Held a while longer: the tool checks the file again before the
            // attempt that succeeds, and nothing keeps a touch out of the
            // moment between its last check and its rename.
            Sleep(200);
            CloseHandle(scanner);
        });
        ToolRun result = run();
        saving.join();
        std::string now = get("vuro000.vrx");
        auto which = [&](const std::string& content) -> std::string {
            if (content == original) return "the original";
            if (content == converted) return "the converted original";
            if (content == saved) return "the saved version";
            return "something else, " + std::to_string(content.size()) + " bytes";
        };
        if (done) {
            // A save or a touch the tool let happen, before its replacement
            // or after, is the last word.
            EXPECT_TRUE(save.kept()) << save.what << ": now " << which(now) << " status "
                                     << result.status << " " << result.err;
            EXPECT_TRUE(now == original || now == converted || now == saved)
                << save.what << ": now " << which(now);
            if (now == original) {
                EXPECT_EQ(result.status, 1u) << save.what;
                EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n") << save.what;
            }
        } else {
            EXPECT_EQ(result.status, 0u) << save.what << ": " << result.err;
            EXPECT_EQ(which(now), which(converted)) << save.what;
        }
        EXPECT_FALSE(exists("temp.vrx")) << save.what;
        DeleteFileW(path("saved.dat").c_str());
    }
}

// The user the tests run as, in SDDL.
std::string runner_sid() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    LPSTR text = nullptr;
    std::string sid;
    if (GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// The converted file keeps the data file's DACL: entries for other users,
// denials, protection from inheritance, and inherited entries that stay
// inherited.
TEST_F(SharingTest, TheConvertedFileKeepsTheAccessControlList) {
    const std::string runner = runner_sid();
    ASSERT_FALSE(runner.empty());
    // Made-up users of a domain: no system has them.
    const std::string other = "S-1-5-21-1-2-3-1001";
    struct Case {
        const char* what;
        std::string dacl;
    };
    const Case cases[] = {
        {"everyone may write", "D:P(A;;FA;;;" + runner + ")(A;;FA;;;WD)"},
        {"entries for another user, a denial among them",
         "D:P(D;;FW;;;" + other + ")(A;;FA;;;" + runner + ")(A;;FR;;;" + other + ")"},
        {"an entry of its own beside the inherited ones",
         "D:AI(A;;FA;;;" + runner + ")(A;;0x1200a9;;;" + other + ")"},
    };
    put("fresh.dat", "");
    const std::string fresh = dacl_of("fresh.dat");
    int shown = 0;
    for (const Case& c : cases) {
        put("vuro000.vrx", VER200_FILE);
        ASSERT_TRUE(set_dacl("vuro000.vrx", c.dacl)) << c.what << ": error " << GetLastError();
        const std::string before = dacl_of("vuro000.vrx");
        if (before.find(other) == std::string::npos && c.dacl.find(other) != std::string::npos)
            std::printf("%s: Wine keeps no entry for another user, only what the file's Unix "
                        "mode bits say\n",
                        c.what);
        if (before == fresh) {
            std::printf("%s: not shown, the file's DACL reads as a new file's\n", c.what);
            continue;
        }
        ToolRun result = run();
        EXPECT_EQ(result.status, 0u) << c.what << ": " << result.err;
        EXPECT_EQ(get("vuro000.vrx"), CONVERTED_FILE_0) << c.what;
        EXPECT_EQ(dacl_of("vuro000.vrx"), before) << c.what;
        ++shown;
    }
    if (shown == 0) GTEST_SKIP() << "every DACL reads as a new file's here";
}

// A file moved in from another folder keeps the entries it inherited there;
// converted, it would take this folder's in their place, and staff would
// gain the right to modify it. Nobody gains or loses: it is refused, whole,
// where the entries differ, while a file made here converts with its
// entries. Wine keeps no inherited entries, its DACLs being the Unix mode
// bits: there, the test says so and is skipped.
TEST_F(SharingTest, AFileMovedInKeepsTheEntriesItInheritedOrIsRefused) {
    const std::string runner = runner_sid();
    ASSERT_FALSE(runner.empty());
    const std::string staff = "S-1-5-21-1-2-3-1100"; // a made-up group
    // This folder passes on to new files the right of staff to modify them;
    // the other folder passes on the runner's full control alone.
    ASSERT_TRUE(
        set_dacl_at(dir, "D:P(A;OICI;FA;;;" + runner + ")(A;OICI;0x1301bf;;;" + staff + ")"))
        << "error " << GetLastError();
    const std::wstring elsewhere = path("elsewhere");
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    ASSERT_TRUE(set_dacl_at(elsewhere, "D:P(A;OICI;FA;;;" + runner + ")"));
    const std::wstring made_elsewhere = elsewhere + L"\\vuro000.vrx";
    ASSERT_TRUE(write_whole(CreateFileW(made_elsewhere.c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
                            VER200_FILE));
    const std::string inherited_elsewhere = dacl_at(made_elsewhere);
    if (inherited_elsewhere.find(";ID;") == std::string::npos) {
        DeleteFileW(made_elsewhere.c_str());
        RemoveDirectoryW(elsewhere.c_str());
        GTEST_SKIP() << "no inherited entries here (Wine: a DACL is the Unix mode bits): "
                     << inherited_elsewhere;
    }

    put("vuro001.vrx", VER200_FILE);
    const std::string made_here = dacl_of("vuro001.vrx");
    ASSERT_NE(made_here.find(staff), std::string::npos) << made_here;
    ToolRun result = run();
    EXPECT_EQ(result.status, 0u) << result.err;
    EXPECT_EQ(get("vuro001.vrx"), "210 42 1\r\nbody\r\n");
    EXPECT_EQ(dacl_of("vuro001.vrx"), made_here);
    ASSERT_TRUE(DeleteFileW(path("vuro001.vrx").c_str()));

    ASSERT_TRUE(MoveFileW(made_elsewhere.c_str(), path("vuro000.vrx").c_str()));
    ASSERT_TRUE(RemoveDirectoryW(elsewhere.c_str()));
    const std::string moved_in = dacl_of("vuro000.vrx");
    ASSERT_EQ(moved_in, inherited_elsewhere) << "a move keeps the entries";
    // Set on the converted file, its entries are taken anew from this
    // folder: it is refused. Were they kept as set, it would convert.
    result = run();
    EXPECT_EQ(dacl_of("vuro000.vrx"), moved_in) << "staff may not modify it";
    EXPECT_FALSE(exists("temp.vrx"));
    if (result.status == 0) {
        std::printf("the system kept the inherited entries as set: the file converts\n");
        EXPECT_EQ(get("vuro000.vrx"), CONVERTED_FILE_0);
        return;
    }
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.out, std::string(BANNER_LINE) + "vuro000.vrx\r\n");
    EXPECT_EQ(result.err, "vuro000.vrx: Permission denied\r\n");
    EXPECT_EQ(get("vuro000.vrx"), VER200_FILE);
}

// A folder that passes on to new files everybody's right to modify them,
// while the data file, made before the folder was opened up, gives
// everybody reading alone. Wine (in a folder whose Unix mode lets
// everybody write, as /tmp and a tmpfs's root do) gives every file it is
// given a DACL the folder's entries, and the mode bits they make:
// converted, the file would be writable by all. The converted file never
// grants more than the data file did: it keeps its DACL, or the data file
// is refused, whole.
TEST_F(SharingTest, AFolderThatWouldGiveEverybodyMoreNeverWidensAFilesAccess) {
    const std::string runner = runner_sid();
    ASSERT_FALSE(runner.empty());
    put("vuro002.vrx", VER200_FILE);
    ASSERT_TRUE(set_dacl("vuro002.vrx", "D:(A;;FA;;;" + runner + ")(A;;0x1200a9;;;WD)"));
    const std::string before = dacl_of("vuro002.vrx");
    ASSERT_TRUE(set_dacl_at(dir, "D:(A;OICI;FA;;;WD)")) << "error " << GetLastError();
    ASSERT_EQ(dacl_of("vuro002.vrx"), before);
    ToolRun result = run();
    EXPECT_FALSE(exists("temp.vrx"));
    EXPECT_EQ(dacl_of("vuro002.vrx"), before) << "status " << result.status;
    if (result.status == 0) {
        EXPECT_EQ(get("vuro002.vrx"), "210 42 2\r\nbody\r\n");
        return;
    }
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.err, "vuro002.vrx: Permission denied\r\n");
    EXPECT_EQ(get("vuro002.vrx"), VER200_FILE);
}

// A file whose DACL denies the runner the right to write its data is never
// replaced, although the runner may delete or rename it: it is refused, as a
// read-only one is. Wine turns the denial into Unix permission bits without
// the owner's write bit, and reads them back as a denial.
TEST_F(SharingTest, AFileTheRunnerMayNotWriteIsNeverReplaced) {
    const std::string runner = runner_sid();
    ASSERT_FALSE(runner.empty());
    put("vuro002.vrx", VER200_FILE);
    const std::string write_data_denied =
        "D:P(D;;0x6;;;" + runner + ")(A;;FA;;;" + runner + ")(A;;FA;;;WD)";
    ASSERT_TRUE(set_dacl("vuro002.vrx", write_data_denied)) << "error " << GetLastError();
    ASSERT_EQ(GetFileAttributesW(path("vuro002.vrx").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ToolRun result = run();
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.out, std::string(BANNER_LINE) + "vuro002.vrx\r\n");
    EXPECT_EQ(result.err, "vuro002.vrx: Permission denied\r\n");
    EXPECT_EQ(get("vuro002.vrx"), VER200_FILE);
    EXPECT_FALSE(exists("temp.vrx"));
}

// A symbolic link another user made is passed over, whether the data file's
// name is that link or a link of the runner's that leads to it: followed,
// it could have the runner copy a file only the runner may read to where
// the link's maker may read it.
TEST_F(SharingTest, ALinkAnotherUserMadeIsPassedOver) {
    // LOCAL SERVICE stands for another user. Giving a file an owner other than
    // oneself takes the restore privilege, an administrator's.
    HANDLE token;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool privileged =
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token) &&
        LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
        GetLastError() == ERROR_SUCCESS;
    auto give_to_another_user = [&](const char* name) {
        PSID local_service = nullptr;
        HANDLE link = CreateFileW(path(name).c_str(), WRITE_OWNER, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        bool owned = privileged && link != INVALID_HANDLE_VALUE &&
                     ConvertStringSidToSidW(L"S-1-5-19", &local_service) &&
                     SetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                     local_service, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        if (link != INVALID_HANDLE_VALUE) CloseHandle(link);
        LocalFree(local_service);
        return owned;
    };
    struct Chain {
        const char* what;
        const wchar_t* data_file_target; // the target of vuro003.vrx
    };
    const Chain chains[] = {
        {"the data file's name is another user's link", L"private.dat"},
        {"the data file's name leads to another user's link", L"relay.lnk"},
    };
    for (const Chain& chain : chains) {
        put("private.dat", VER200_FILE);
        if (const char* why = make_file_link("relay.lnk", L"private.dat")) GTEST_SKIP() << why;
        if (const char* why = make_file_link("vuro003.vrx", chain.data_file_target))
            GTEST_SKIP() << why;
        const char* theirs =
            std::wstring(chain.data_file_target) == L"relay.lnk" ? "relay.lnk" : "vuro003.vrx";
        if (!give_to_another_user(theirs))
            GTEST_SKIP() << "giving the link another owner takes an administrator";
        ToolRun result = run();
        EXPECT_EQ(result.status, 0u) << chain.what << ": " << result.err;
        EXPECT_EQ(result.out, BANNER_LINE) << chain.what;
        EXPECT_EQ(get("private.dat"), VER200_FILE) << chain.what;
        EXPECT_NE(GetFileAttributesW(path("vuro003.vrx").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
                  0u)
            << chain.what;
        DeleteFileW(path("vuro003.vrx").c_str());
        DeleteFileW(path("relay.lnk").c_str());
    }
}

} // namespace
