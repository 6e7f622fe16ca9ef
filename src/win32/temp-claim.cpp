// The claim of temp.vrx, which keeps runs out of each other on every file
// system and share: a run writes only into a temp.vrx it created itself and
// holds open without sharing writing or deletion, and renames into place
// only that file, through its handle. The mark of a pass only orders the
// runs of one machine around a replacement: it keeps nobody out.
#include "platform.h"
#include "system.h"

#include "format.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

// A virus scanner or an indexer may hold a file for a moment; a replacement
// refused for that is tried again for about a second.
constexpr DWORD REPLACE_RETRY_DELAY_MS = 50;
constexpr int REPLACE_ATTEMPTS = 20;

// "Global\vrxport-", a 64-bit and a 128-bit number in hexadecimal, a dash.
constexpr std::size_t MARK_NAME_SIZE = 96;

bool is_transient_refusal(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

// Removes a leftover of the temporary file's name, whatever it is, unless it
// is a file the tool may not write or a real directory. Another run's, held
// open, cannot be deleted: a sharing violation.
DWORD remove_leftover(const WideName& name) {
    DWORD attributes = GetFileAttributesW(name.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : error;
    }
    bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return ERROR_ACCESS_DENIED;
    // A link to a directory is removed as a directory; its target stays.
    bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(name.text)
                                                           : DeleteFileW(name.text);
    return removed ? 0 : GetLastError();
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

// Runs keep out of each other by temp.vrx alone: a run holds a temporary
// file of its own from the start of its pass, and again right after each
// replacement (`temp_claimed_ahead`). Its handle shares neither writing nor
// deletion, so another run, on this machine or another sharing the
// directory, can neither remove it as a leftover nor make its own under the
// name, and stops before it lists anything; only somebody who may write the
// directory can make or hold that file. `claim_ahead_error` is what the
// last claim met, and stands for the next conversion: a run that could not
// claim the file never claims it later, as it could then meet another run's
// pass from behind.
HANDLE temp_claimed_ahead = INVALID_HANDLE_VALUE;
DWORD claim_ahead_error = 0;

// The name temp.vrx is free for a moment after each replacement, until the
// run claims it again: a run that starts then could take the directory from
// a run in the middle of its pass. The runs of one machine close that gap
// with a named mutex for the directory, held for the whole pass
// (`pass_mark`), which keeps nobody out: a run that has just claimed
// temp.vrx and finds the mutex taken gives its file back for a moment, so
// that a run between a replacement and its next claim claims again and goes
// on, and this one then finds that run's temp.vrx and stops before it lists
// anything. Its name can be foreseen, and any local session can take it
// first: a run that still finds it taken after MARK_WAIT_MS goes on without.
HANDLE pass_mark = nullptr;
bool directory_on_share = false; // a drive of a file server
wchar_t pass_mark_name[MARK_NAME_SIZE];
constexpr ULONGLONG MARK_WAIT_MS = 500;
constexpr DWORD STEP_ASIDE_MS = 5;  // a new run's pause, its file given back
constexpr DWORD CLAIM_AGAIN_MS = 1; // a marked run's pause between claims

// Whether a claim of temp.vrx met another run's: held open without sharing
// deletion, or made by it between the removal of a leftover and the create.
bool is_another_run(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_EXISTS;
}

// Makes TEMP_FILE_NAME a new file of this run's, open as `*claimed`. A
// leftover is removed first. DELETE: a failed file is discarded through its
// handle, by the tool or its console control handler. WRITE_DAC: it takes
// the data file's DACL (GENERIC_WRITE includes READ_CONTROL).
DWORD claim_temp_file(HANDLE* claimed) {
    WideName wide = widen(TEMP_FILE_NAME);
    if (DWORD error = remove_leftover(wide)) return error;
    AcquireSRWLockExclusive(&temp_guard);
    HANDLE handle = CreateFileW(wide.text, GENERIC_WRITE | DELETE | WRITE_DAC, SHARE_MODE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (error == 0) temp_handle = handle;
    ReleaseSRWLockExclusive(&temp_guard);
    if (error == 0) *claimed = handle;
    return error;
}

void claim_ahead() {
    temp_claimed_ahead = INVALID_HANDLE_VALUE;
    claim_ahead_error = claim_temp_file(&temp_claimed_ahead);
}

// The name of the mutex that marks a pass in a directory: its identity,
// whatever path leads to it.
bool name_pass_mark(HANDLE directory) {
    FILE_ID_INFO id{};
    if (!identity_of(directory, &id)) return false;
    int used = std::swprintf(pass_mark_name, MARK_NAME_SIZE, L"Global\\vrxport-%016llx-",
                             static_cast<unsigned long long>(id.VolumeSerialNumber));
    for (BYTE byte : id.FileId.Identifier)
        used += std::swprintf(pass_mark_name + used, MARK_NAME_SIZE - used, L"%02x", byte);
    return true;
}

// Marks this run's pass; false when another process holds the mark. A mutex
// exists as long as a handle to it is open: a killed run's mark goes with
// it. One that cannot be made for any other reason is not held.
bool mark_pass() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, pass_mark_name);
    DWORD error = GetLastError();
    if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) {
        pass_mark = mutex;
        return true;
    }
    if (mutex != nullptr) CloseHandle(mutex);
    return mutex == nullptr && error != ERROR_ACCESS_DENIED;
}

// Claims temp.vrx at the start of the pass. A run of this machine between a
// replacement and its next claim holds the mark: this run gives its file
// back until that run has claimed again, or until a mark somebody else took
// has been waited for long enough.
void claim_at_start() {
    ULONGLONG deadline = GetTickCount64() + MARK_WAIT_MS;
    for (;;) {
        claim_ahead();
        if (temp_claimed_ahead == INVALID_HANDLE_VALUE || mark_pass() ||
            GetTickCount64() >= deadline)
            return;
        discard_temp_file(file_of(temp_claimed_ahead));
        temp_claimed_ahead = INVALID_HANDLE_VALUE;
        Sleep(STEP_ASIDE_MS);
    }
}

// Claims temp.vrx right after a replacement. Where another run took it in
// the moment it was free, a run of this machine that started meanwhile gives
// it back shortly. On a share the run may be another machine's, which does
// not, and which trying again could meet between two of its conversions:
// there the first answer stands.
void claim_after_replacement() {
    ULONGLONG deadline = GetTickCount64() + MARK_WAIT_MS;
    claim_ahead();
    bool others_step_aside = pass_mark != nullptr && !directory_on_share;
    while (is_another_run(claim_ahead_error) && others_step_aside && GetTickCount64() < deadline) {
        Sleep(CLAIM_AGAIN_MS);
        claim_ahead();
    }
}

} // namespace

SysError claim_working_directory() {
    HANDLE directory = CreateFileW(L".", FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return static_cast<SysError>(GetLastError());
    bool named = name_pass_mark(directory);
    DWORD error = named ? 0 : GetLastError();
    CloseHandle(directory);
    if (!named) return static_cast<SysError>(error);
    directory_on_share = GetDriveTypeW(nullptr) == DRIVE_REMOTE;
    claim_at_start();
    if (is_another_run(claim_ahead_error)) {
        DWORD error = claim_ahead_error;
        release_working_directory();
        return static_cast<SysError>(error);
    }
    return 0;
}

void release_working_directory() {
    if (temp_claimed_ahead != INVALID_HANDLE_VALUE) discard_temp_file(file_of(temp_claimed_ahead));
    temp_claimed_ahead = INVALID_HANDLE_VALUE;
    claim_ahead_error = 0;
    if (pass_mark != nullptr) CloseHandle(pass_mark);
    pass_mark = nullptr;
}

SysError create_temp_file(File* temp) {
    // Claimed at the start of the pass or right after the last replacement;
    // a conversion that failed ended the pass.
    if (temp_claimed_ahead == INVALID_HANDLE_VALUE)
        return static_cast<SysError>(claim_ahead_error ? claim_ahead_error
                                                       : ERROR_SHARING_VIOLATION);
    *temp = file_of(temp_claimed_ahead);
    temp_claimed_ahead = INVALID_HANDLE_VALUE;
    return 0;
}

void discard_temp_file(File temp) {
    AcquireSRWLockExclusive(&temp_guard);
    mark_for_deletion(handle_of(temp));
    close_guarded(handle_of(temp));
    ReleaseSRWLockExclusive(&temp_guard);
}

Failure replace_file(File temp, File data, const FileInfo& info, const char* name) {
    HANDLE file = handle_of(temp);
    // Guarded throughout: an interruption waits for the rename, so that it
    // never marks for deletion a temporary file that has just become a data
    // file.
    AcquireSRWLockExclusive(&temp_guard);
    DWORD error = put_in_place(file, handle_of(data), info.stamp, widen(name));
    if (error != 0) {
        mark_for_deletion(file);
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
    claim_after_replacement();
    return NO_FAILURE;
}
