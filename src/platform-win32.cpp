#include "platform.h"

#include "command-line.h"
#include "format.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

// Other processes may read and write the tool's files while it has them open,
// but not delete or rename them.
constexpr DWORD SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Attributes a converted file takes over from the data file it replaces.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A virus scanner or an indexer may hold a file for a moment; a replacement
// refused for that is tried again for about a second.
constexpr DWORD REPLACE_RETRY_DELAY_MS = 50;
constexpr int REPLACE_ATTEMPTS = 20;

// The longest command line Windows passes is 32767 UTF-16 units; each takes
// at most three bytes of UTF-8.
constexpr int COMMAND_LINE_SIZE = 3 * 32768;

// "Global\vrxport-", a 64-bit and a 128-bit number in hexadecimal, a dash.
constexpr std::size_t LOCK_NAME_SIZE = 96;

// The tool's file names are short and ASCII: widening them is a plain copy.
constexpr std::size_t WIDE_NAME_SIZE = 16;
static_assert(NAME_BUFFER_SIZE <= WIDE_NAME_SIZE && sizeof TEMP_FILE_NAME <= WIDE_NAME_SIZE);

struct WideName {
    wchar_t text[WIDE_NAME_SIZE];
};

WideName widen(const char* name) {
    WideName wide{};
    for (std::size_t i = 0; name[i] != '\0' && i + 1 < WIDE_NAME_SIZE; ++i)
        wide.text[i] = static_cast<unsigned char>(name[i]);
    return wide;
}

HANDLE handle_of(File file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

File file_of(HANDLE handle) {
    return File{reinterpret_cast<std::intptr_t>(handle)};
}

// Whether a data file that could not be opened counts as absent: it does not
// exist, or it may not be opened (access denied, held by another process, a
// link that leads nowhere). Anything else is a failure, never taken for
// absence.
bool means_absent(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_INVALID_NAME:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
        return true;
    default:
        return false;
    }
}

HANDLE open_for_reading(const WideName& name) {
    return CreateFileW(name.text, GENERIC_READ, SHARE_MODE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// True when an open handle is a file on a disk, not a directory or a device.
bool is_file(HANDLE handle, DWORD* attributes) {
    FILE_BASIC_INFO info;
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info))
        return false;
    *attributes = info.FileAttributes;
    return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Removes a leftover of the temporary file's name, whatever it is, unless it
// is a file the tool may not write or a real directory.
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

bool is_transient_refusal(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

// The named object that holds the working directory, while a pass runs.
HANDLE directory_lock = nullptr;

// The temporary file under way, for the console control handler, which runs
// on a thread of its own: its handle while it is open, and whether it exists
// under its own name. Changed only under `temp_guard`, together with the
// file operations they describe, so that the handler never sees a rename or
// a creation half done.
SRWLOCK temp_guard = SRWLOCK_INIT;
HANDLE temp_handle = INVALID_HANDLE_VALUE;
bool temp_named = false;

// Ctrl-C, Ctrl-Break and closing the console: the temporary file under way is
// removed, then the default handler ends the process as it would have without
// this one. The guard is never given back: the main thread stops at its next
// file operation until the process ends.
BOOL WINAPI end_by_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    AcquireSRWLockExclusive(&temp_guard);
    if (temp_handle != INVALID_HANDLE_VALUE) {
        // Still being written, perhaps at this moment: it goes when its
        // handle is closed, which ending the process does.
        FILE_DISPOSITION_INFO disposition = {TRUE};
        SetFileInformationByHandle(temp_handle, FileDispositionInfo, &disposition,
                                   sizeof disposition);
    } else if (temp_named) {
        DeleteFileW(widen(TEMP_FILE_NAME).text);
    }
    return FALSE;
}

// Closes a handle, and forgets it if it is the temporary file's. The caller
// holds `temp_guard`.
void close_guarded(HANDLE handle) {
    if (handle == temp_handle) temp_handle = INVALID_HANDLE_VALUE;
    CloseHandle(handle);
}

HANDLE std_handle(Stream stream) {
    return GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

} // namespace

void prepare_process() {
    // No dialog boxes for a missing or unreadable medium: the call fails instead.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(end_by_console_event, TRUE);
}

// The name of the object that holds a directory: its volume's serial number
// and its file ID, whatever path leads to it. The 128-bit ID is unique on
// every file system (ReFS does not promise that of the 64-bit file index,
// which serves where the system cannot give the former).
bool directory_lock_name(HANDLE directory, wchar_t (&name)[LOCK_NAME_SIZE]) {
    FILE_ID_INFO id{}; // whatever a file system leaves unset stays the same
    if (GetFileInformationByHandleEx(directory, FileIdInfo, &id, sizeof id)) {
        int used = std::swprintf(name, LOCK_NAME_SIZE, L"Global\\vrxport-%016llx-",
                                 static_cast<unsigned long long>(id.VolumeSerialNumber));
        for (BYTE byte : id.FileId.Identifier)
            used += std::swprintf(name + used, LOCK_NAME_SIZE - used, L"%02x", byte);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(directory, &info)) return false;
    std::swprintf(name, LOCK_NAME_SIZE, L"Global\\vrxport-%08lx-%08lx%08lx",
                  info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

SysError lock_working_directory() {
    HANDLE directory = CreateFileW(L".", FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return static_cast<SysError>(GetLastError());
    wchar_t name[LOCK_NAME_SIZE];
    bool named = directory_lock_name(directory, name);
    DWORD error = named ? 0 : GetLastError();
    CloseHandle(directory);
    if (!named) return static_cast<SysError>(error);
    // A named mutex exists as long as a handle to it is open: the run that
    // creates it holds the directory, and a killed run's goes with it. Whoever
    // finds it existing, or may not open it, stops with a sharing violation.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    error = GetLastError();
    if (mutex == nullptr)
        return static_cast<SysError>(error == ERROR_ACCESS_DENIED ? ERROR_SHARING_VIOLATION
                                                                  : error);
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return ERROR_SHARING_VIOLATION;
    }
    directory_lock = mutex;
    return 0;
}

void unlock_working_directory() {
    if (directory_lock != nullptr) CloseHandle(directory_lock);
    directory_lock = nullptr;
}

const char* first_argument(int, char**) {
    static char line[COMMAND_LINE_SIZE];
    static char text[COMMAND_LINE_SIZE];
    // UTF-8 splits exactly as UTF-16 does: the characters the rules look at
    // are ASCII, and no byte of a longer UTF-8 sequence is.
    // A command line that cannot be read holds no option: the usage text.
    if (WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, COMMAND_LINE_SIZE, nullptr,
                            nullptr) == 0)
        return "";
    const char* args[2];
    return split_command_line(line, text, args, 2) > 1 ? args[1] : nullptr;
}

OpenResult open_data_file(const char* name, File* file, FileInfo* info, SysError* error) {
    // Opened through a link or any other reparse point: a link to a file is
    // converted like the file it leads to, and the converted file takes the
    // link's name; a link to a directory opens as a directory, and is absent.
    HANDLE handle = open_for_reading(widen(name));
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD failure = GetLastError();
        *error = static_cast<SysError>(failure);
        return means_absent(failure) ? OpenResult::absent : OpenResult::failed;
    }
    DWORD attributes = 0;
    if (!is_file(handle, &attributes)) {
        CloseHandle(handle);
        return OpenResult::absent;
    }
    *file = file_of(handle);
    *info = FileInfo{attributes & KEPT_ATTRIBUTES, 0, 0,
                     (attributes & FILE_ATTRIBUTE_READONLY) == 0, FileStamp{}};
    return OpenResult::opened;
}

SysError create_temp_file(File* temp) {
    WideName wide = widen(TEMP_FILE_NAME);
    if (DWORD error = remove_leftover(wide)) return static_cast<SysError>(error);
    // DELETE lets the console control handler remove it while it is open.
    AcquireSRWLockExclusive(&temp_guard);
    HANDLE handle = CreateFileW(wide.text, GENERIC_WRITE | DELETE, SHARE_MODE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (error == 0) {
        temp_handle = handle;
        temp_named = true;
    }
    ReleaseSRWLockExclusive(&temp_guard);
    if (error != 0) return static_cast<SysError>(error);
    *temp = file_of(handle);
    return 0;
}

Failure keep_file_attributes(File, const FileInfo& info, const char*, File temp) {
    FILE_BASIC_INFO basic{}; // times left at 0 stay as they are
    DWORD attributes = info.mode & KEPT_ATTRIBUTES;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle_of(temp), FileBasicInfo, &basic, sizeof basic))
        return {TEMP_FILE_NAME, static_cast<SysError>(GetLastError())};
    return {nullptr, 0};
}

long read_file(File file, char* buffer, std::size_t size, SysError* error) {
    DWORD got = 0;
    DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (ReadFile(handle_of(file), buffer, wanted, &got, nullptr)) return static_cast<long>(got);
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    *error = static_cast<SysError>(GetLastError());
    return -1;
}

SysError write_file(File file, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD put = 0;
        DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
        if (!WriteFile(handle_of(file), data, wanted, &put, nullptr))
            return static_cast<SysError>(GetLastError());
        if (put == 0) return ERROR_WRITE_FAULT;
        data += put;
        size -= put;
    }
    return 0;
}

SysError flush_file(File file) {
    return FlushFileBuffers(handle_of(file)) ? 0 : static_cast<SysError>(GetLastError());
}

void close_file(File file) {
    AcquireSRWLockExclusive(&temp_guard);
    close_guarded(handle_of(file));
    ReleaseSRWLockExclusive(&temp_guard);
}

void discard_temp_file(File temp) {
    AcquireSRWLockExclusive(&temp_guard);
    close_guarded(handle_of(temp));
    DeleteFileW(widen(TEMP_FILE_NAME).text);
    temp_named = false;
    ReleaseSRWLockExclusive(&temp_guard);
}

Failure replace_file(File temp, File data, const FileInfo&, const char* name) {
    WideName from = widen(TEMP_FILE_NAME);
    WideName to = widen(name);
    DWORD error = 0;
    // Guarded throughout: an interruption waits for the rename, so that it
    // never removes a temporary file that has just become a data file.
    // Closed first: Windows renames no file that is open without sharing.
    AcquireSRWLockExclusive(&temp_guard);
    close_guarded(handle_of(data));
    close_guarded(handle_of(temp));
    for (int attempt = 1;; ++attempt) {
        // A link named `name` is replaced, not written through.
        if (MoveFileExW(from.text, to.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = 0;
            break;
        }
        error = GetLastError();
        if (!is_transient_refusal(error) || attempt == REPLACE_ATTEMPTS) break;
        Sleep(REPLACE_RETRY_DELAY_MS);
    }
    if (error != 0) DeleteFileW(from.text);
    temp_named = false;
    ReleaseSRWLockExclusive(&temp_guard);
    if (error != 0) return {name, static_cast<SysError>(error)};
    return {nullptr, 0};
}

SysError sync_directory() {
    // MOVEFILE_WRITE_THROUGH has already made every rename durable.
    return 0;
}

SysError access_denied_error() {
    return ERROR_ACCESS_DENIED;
}

const char* error_text(SysError error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return "Permission denied";
    case ERROR_TOO_MANY_OPEN_FILES:
        return "Too many open files";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "No space left on device";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "Not enough space";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "No such file or directory";
    default:
        return "Invalid argument";
    }
}

bool is_terminal(Stream stream) {
    DWORD mode = 0;
    return GetConsoleMode(std_handle(stream), &mode) != 0;
}

void write_stream(Stream stream, const char* data, std::size_t size) {
    HANDLE handle = std_handle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    write_file(file_of(handle), data, size);
}
