// What the claim of temp.vrx is built on, the Windows way, and the
// replacement of a data file by it: a run holds its temp.vrx through a
// handle that shares neither writing nor deletion, from the moment it is
// made, so that nobody can remove, rename or write it meanwhile; a file is
// removed only through a handle to it, never by name; a reader's hold is
// told from a run's; and only the file this run holds is renamed into
// place, through its handle.
#include "claim-primitives.h"
#include "platform.h"
#include "system.h"

#include "format.h"

#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <cwchar>

namespace {

// A virus scanner or an indexer may hold a file for a moment; a replacement
// refused for that is tried again for about a second.
constexpr DWORD REPLACE_RETRY_DELAY_MS = 50;
constexpr int REPLACE_ATTEMPTS = 20;

// The mark of the pass (WorkingDirectory::mark) is a named mutex for the
// directory's identity, whatever path leads to it, held while its handle is
// open. Its name, "Global\vrxport-", a 64-bit and a 128-bit number in
// hexadecimal and a dash, can be foreseen, and any local session can take it
// first.
constexpr std::size_t MARK_NAME_SIZE = sizeof WorkingDirectory{}.mark_name / sizeof(wchar_t);

bool is_transient_refusal(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

bool is_gone(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Opens TEMP_FILE_NAME itself, a link included, with `access`, sharing only
// reading.
HANDLE open_leftover(DWORD access) {
    return CreateFileW(widen(TEMP_FILE_NAME).text, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Renames the open file `temp` to `name` in its own directory, replacing
// what the name held: through the handle, so that it is this very file,
// whatever has happened to the name `temp` had.
DWORD rename_open_file(HANDLE temp, const WideName& name) {
    struct {
        FILE_RENAME_INFO info;
        wchar_t room[WIDE_NAME_SIZE];
    } rename{};
    rename.info.ReplaceIfExists = TRUE;
    std::size_t length = std::wcslen(name.text);
    std::memcpy(rename.info.FileName, name.text, length * sizeof(wchar_t));
    rename.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    return SetFileInformationByHandle(temp, FileRenameInfo, &rename, sizeof rename)
               ? 0
               : GetLastError();
}

// Puts `temp` in place of the data file `name`, open as `data`, which is
// closed just before the rename: Windows replaces no open file. While another
// program holds the data file the rename is refused, and tried again; the
// data file is held again meanwhile, and checked again, so that a version
// saved over it is never replaced unseen. Closes `data` either way.
DWORD put_in_place(HANDLE temp, HANDLE data, const FileStamp& stamp, const WideName& name) {
    DWORD error = 0;
    for (int attempt = 1;; ++attempt) {
        if (data != INVALID_HANDLE_VALUE) {
            bool unchanged = is_unchanged(data, stamp);
            CloseHandle(data);
            // Saved over, written or touched by another program meanwhile.
            if (!unchanged) return ERROR_SHARING_VIOLATION;
            error = rename_open_file(temp, name);
            if (error == 0 || !is_transient_refusal(error)) return error;
        }
        if (attempt == REPLACE_ATTEMPTS) return error;
        data = open_data(name, &error);
        if (data == INVALID_HANDLE_VALUE && !is_transient_refusal(error)) return error;
        Sleep(REPLACE_RETRY_DELAY_MS);
    }
}

// The name of the mutex that marks a pass in a directory: its identity,
// whatever path leads to it.
bool name_pass_mark(HANDLE directory, wchar_t (&name)[MARK_NAME_SIZE]) {
    FILE_ID_INFO id{};
    if (!identity_of(directory, &id)) return false;
    int used = std::swprintf(name, MARK_NAME_SIZE, L"Global\\vrxport-%016llx-",
                             static_cast<unsigned long long>(id.VolumeSerialNumber));
    for (BYTE byte : id.FileId.Identifier)
        used += std::swprintf(name + used, MARK_NAME_SIZE - used, L"%02x", byte);
    return true;
}

} // namespace

SysError open_working_directory(WorkingDirectory* working) {
    *working = WorkingDirectory{};
    HANDLE directory = CreateFileW(L".", FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return static_cast<SysError>(GetLastError());
    bool named = name_pass_mark(directory, working->mark_name);
    DWORD error = named ? 0 : GetLastError();
    CloseHandle(directory);
    if (!named) return static_cast<SysError>(error);
    working->on_share = GetDriveTypeW(nullptr) == DRIVE_REMOTE;
    return 0;
}

void close_working_directory(WorkingDirectory& directory) {
    if (directory.mark != nullptr) CloseHandle(directory.mark);
    directory.mark = nullptr;
    directory.marked = false;
}

bool directory_is_shared(const WorkingDirectory& directory) {
    return directory.on_share;
}

// Every run's mark lets everybody wait on it, whoever made it: a run opens
// another's, whichever user it runs as, with that right alone.
constexpr wchar_t MARK_SECURITY[] = L"D:(A;;0x00100000;;;WD)"; // SYNCHRONIZE: Everyone

// A mutex exists as long as a handle to it is open: a killed run's mark goes
// with it. One this run may not open is no run's (somebody else's object,
// which a run steps aside for no more than for any mark held elsewhere),
// and one that cannot be made for any other reason is not held either.
Mark mark_pass(WorkingDirectory& directory) {
    if (directory.marked) return Mark::marked;
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(MARK_SECURITY, SDDL_REVISION_1,
                                                              &security, nullptr))
        return Mark::not_marked;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, security, FALSE};
    HANDLE mutex = CreateMutexExW(&attributes, directory.mark_name, 0, SYNCHRONIZE);
    DWORD error = GetLastError();
    LocalFree(security);
    if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) {
        directory.mark = mutex;
        directory.marked = true;
        return Mark::marked;
    }
    if (mutex != nullptr) CloseHandle(mutex);
    return mutex != nullptr ? Mark::held_elsewhere : Mark::not_marked;
}

// DELETE: a failed file is discarded through its handle, by the tool or its
// console control handler. WRITE_DAC: it takes the data file's DACL
// (GENERIC_WRITE includes READ_CONTROL). Recorded for the console control
// handler as it is made.
Made make_temp_file(File* temp, SysError* error) {
    AcquireSRWLockExclusive(&temp_guard);
    HANDLE handle = CreateFileW(widen(TEMP_FILE_NAME).text, GENERIC_WRITE | DELETE | WRITE_DAC,
                                SHARE_MODE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD failure = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (failure == 0) temp_handle = handle;
    ReleaseSRWLockExclusive(&temp_guard);
    if (failure == 0) {
        *temp = file_of(handle);
        return Made::made;
    }
    *error = static_cast<SysError>(failure);
    return failure == ERROR_FILE_EXISTS ? Made::name_taken : Made::failed;
}

// The handle already holds it: it shares neither writing nor deletion.
Hold hold_temp_file(File) {
    return Hold::held;
}

// A file open through a handle that shares no deletion can be neither
// removed nor renamed: the name still leads to it.
Named temp_name_leads_to(const WorkingDirectory&, File, SysError*) {
    return Named::this_file;
}

Leftover look_at_leftover(const WorkingDirectory&, SysError* error) {
    DWORD attributes = GetFileAttributesW(widen(TEMP_FILE_NAME).text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD failure = GetLastError();
        *error = static_cast<SysError>(failure);
        return is_gone(failure) ? Leftover::gone : Leftover::failed;
    }
    *error = ERROR_ACCESS_DENIED;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Leftover::not_a_file;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Leftover::directory;
    if (attributes & FILE_ATTRIBUTE_READONLY) return Leftover::read_only;
    return Leftover::regular;
}

// A run's temp.vrx is open with write and delete access. An open for
// reading that shares only reading is refused while any handle has either,
// and granted while only readers hold the file: that tells a run from a
// reader. A reader that shares no deletion keeps the file from being
// removed while it holds it: then it is refused with the system's error.
Holder take_leftover(const WorkingDirectory&, File* leftover, SysError* error) {
    HANDLE probe = open_leftover(GENERIC_READ);
    DWORD failure = probe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (failure == ERROR_SHARING_VIOLATION) return Holder::a_run;
    // A leftover this run may remove but not read cannot be probed: any
    // hold on it is then taken for a run's.
    bool probed = failure == 0;
    if (probed) CloseHandle(probe);
    if (probed || failure == ERROR_ACCESS_DENIED) {
        HANDLE handle = open_leftover(DELETE);
        if (handle != INVALID_HANDLE_VALUE) {
            *leftover = file_of(handle);
            return Holder::nobody;
        }
        failure = GetLastError();
        if (failure == ERROR_SHARING_VIOLATION) {
            *error = static_cast<SysError>(failure);
            return probed ? Holder::a_reader : Holder::a_run;
        }
    }
    *error = static_cast<SysError>(failure);
    return is_gone(failure) ? Holder::gone : Holder::failed;
}

// Through the handle: the file goes when its last handle is closed, and
// whatever else bears the name stays.
SysError remove_temp_if_named(File file) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition,
                                      sizeof disposition)
               ? 0
               : static_cast<SysError>(GetLastError());
}

SysError another_run_error() {
    return ERROR_SHARING_VIOLATION;
}

std::int64_t milliseconds_now() {
    return static_cast<std::int64_t>(GetTickCount64());
}

void pause_for(std::int64_t milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

// The console control handler runs on a thread of its own, and finds the
// file as `make_temp_file` recorded it, under `temp_guard`.
void hold_interruptions_while_claiming() {}
void allow_interruptions_once_claimed(File) {}

SysError discard_temp_file(File temp) {
    AcquireSRWLockExclusive(&temp_guard);
    SysError error = remove_temp_if_named(temp);
    close_guarded(handle_of(temp));
    ReleaseSRWLockExclusive(&temp_guard);
    return error;
}

Failure replace_file(File temp, File data, const FileInfo& info, const char* name) {
    HANDLE file = handle_of(temp);
    // Guarded throughout: an interruption waits for the rename, so that it
    // never marks for deletion a temporary file that has just become a data
    // file.
    AcquireSRWLockExclusive(&temp_guard);
    DWORD error = put_in_place(file, handle_of(data), info.stamp, widen(name));
    if (error != 0) {
        remove_temp_if_named(temp);
        close_guarded(file);
    } else {
        temp_handle = INVALID_HANDLE_VALUE; // now the data file
    }
    ReleaseSRWLockExclusive(&temp_guard);
    if (error != 0) return {name, static_cast<SysError>(error)};
    // The rename is durable once the file system's log is: flushing the
    // renamed file flushes it up to the rename (NTFS writes its log in order).
    error = FlushFileBuffers(file) ? 0 : GetLastError();
    CloseHandle(file);
    if (error != 0) return {DIRECTORY_NAME, static_cast<SysError>(error)};
    return NO_FAILURE;
}
