#include "platform.h"

#include "command-line.h"
#include "dacl.h"
#include "format.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

// Other processes may read the tool's files while it has them open, but not
// write, delete or rename them: a version saved over a data file under
// conversion is refused instead of lost, and no other process, on this
// machine or over a network share, can put a file in temp.vrx's place.
constexpr DWORD SHARE_MODE = FILE_SHARE_READ;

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

// The name an error line gives the working directory.
constexpr char DIRECTORY_NAME[] = ".";

// The tool's file names are short and ASCII: widening them is a plain copy.
constexpr std::size_t WIDE_NAME_SIZE = 16;
static_assert(NAME_BUFFER_SIZE <= WIDE_NAME_SIZE && sizeof TEMP_FILE_NAME <= WIDE_NAME_SIZE);

static_assert(FILE_RIGHT_WRITE_DATA == FILE_WRITE_DATA && FILE_RIGHT_READ_CONTROL == READ_CONTROL &&
              FILE_RIGHT_WRITE_DAC == WRITE_DAC);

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
// link that leads nowhere or that the tool does not follow). Anything else is
// a failure, never taken for absence.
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

bool is_transient_refusal(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

// Room for the runner's user and the largest SID a system gives.
struct RunnerUser {
    alignas(TOKEN_USER) BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
};

// The user the tool runs as, held in `user`; nullptr where it cannot be told.
PSID runner_sid(RunnerUser* user) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    bool read = GetTokenInformation(token, TokenUser, user->bytes, sizeof user->bytes, &size);
    CloseHandle(token);
    return read ? reinterpret_cast<TOKEN_USER*>(user->bytes)->User.Sid : nullptr;
}

// Whether `sid` is the user the tool runs as.
bool is_runner(PSID sid) {
    RunnerUser user;
    PSID runner = runner_sid(&user);
    return runner != nullptr && EqualSid(runner, sid);
}

// The runner's token as an access check takes it: made once, kept for the
// run.
HANDLE checking_token() {
    static HANDLE token = nullptr;
    if (token != nullptr) return token;
    HANDLE process;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process))
        return nullptr;
    if (!DuplicateToken(process, SecurityIdentification, &token)) token = nullptr;
    CloseHandle(process);
    return token;
}

// What the system grants the runner on an open file by its security
// descriptor: its DACL, its owner and its integrity label, as a file opened
// by the runner would be granted (privileges aside). False where the system
// cannot tell.
bool runner_rights(HANDLE file, DWORD* rights) {
    HANDLE token = checking_token();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    constexpr SECURITY_INFORMATION PARTS = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    if (token == nullptr || GetSecurityInfo(file, SE_FILE_OBJECT, PARTS, nullptr, nullptr, nullptr,
                                            nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges;
    DWORD privileges_size = sizeof privileges;
    BOOL granted = FALSE;
    bool checked = AccessCheck(descriptor, token, MAXIMUM_ALLOWED, &mapping, &privileges,
                               &privileges_size, rights, &granted);
    LocalFree(descriptor);
    if (checked && !granted) *rights = 0;
    return checked;
}

// A link (or junction) is followed only when the runner, the administrators
// or the system made it. Anyone else's link, put in a directory the runner
// converts, could have the runner copy a file only it may read to where the
// link's maker may read it.
bool is_trusted_link(HANDLE link) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool trusted = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                   IsWellKnownSid(owner, WinLocalSystemSid) || is_runner(owner);
    LocalFree(descriptor);
    return trusted;
}

// GENERIC_READ includes READ_CONTROL: the converted file takes the data
// file's security descriptor from this handle.
HANDLE open_for_reading(const WideName& name, DWORD flags) {
    return CreateFileW(name.text, GENERIC_READ, SHARE_MODE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN | flags, nullptr);
}

// Opens a data file for reading; on failure, INVALID_HANDLE_VALUE and the
// error in `*error`. The name itself is opened first. A link the tool does not
// follow is refused as access is. Any other reparse point (a link followed,
// a deduplicated or cloud file) is opened again through its name; the first
// handle, which does not share deletion, keeps the name from being replaced
// in between.
HANDLE open_data(const WideName& name, DWORD* error) {
    HANDLE entry = open_for_reading(name, FILE_FLAG_OPEN_REPARSE_POINT);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (entry == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag)) {
        *error = GetLastError();
        if (entry != INVALID_HANDLE_VALUE) CloseHandle(entry);
        return INVALID_HANDLE_VALUE;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return entry;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (IsReparseTagNameSurrogate(tag.ReparseTag) && !is_trusted_link(entry))
        *error = ERROR_ACCESS_DENIED;
    else if (file = open_for_reading(name, 0); file == INVALID_HANDLE_VALUE)
        *error = GetLastError();
    CloseHandle(entry);
    return file;
}

// A file's volume serial number and file ID. The 128-bit ID is unique on
// every file system; ReFS does not promise that of the 64-bit file index,
// which serves where the system cannot give the former.
bool identity_of(HANDLE handle, FILE_ID_INFO* id) {
    if (GetFileInformationByHandleEx(handle, FileIdInfo, id, sizeof *id)) return true;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    *id = FILE_ID_INFO{}; // the index fills the ID's first 8 bytes, the rest stays 0
    id->VolumeSerialNumber = info.dwVolumeSerialNumber;
    ULONGLONG index = (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    std::memcpy(id->FileId.Identifier, &index, sizeof index);
    return true;
}

// Which file a handle is open on and how its content stands, and its
// attributes.
bool stamp_of(HANDLE handle, FileStamp* stamp, DWORD* attributes) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    FILE_ID_INFO id;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        !identity_of(handle, &id))
        return false;
    std::uint64_t halves[2];
    static_assert(sizeof halves == sizeof id.FileId.Identifier);
    std::memcpy(halves, id.FileId.Identifier, sizeof halves);
    *stamp = FileStamp{id.VolumeSerialNumber, halves[0] ^ halves[1],
                       static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                       basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
    *attributes = basic.FileAttributes;
    return true;
}

// Whether the data file open as `handle` is still the file the tool opened,
// with the same content.
bool is_unchanged(HANDLE handle, const FileStamp& opened) {
    FileStamp now;
    DWORD attributes;
    return stamp_of(handle, &now, &attributes) && now == opened;
}

// Setting an owner other than oneself takes the restore privilege, which an
// administrator holds but has not in force until it is asked for. Asked for
// once, where first needed; true when it is in force.
bool claim_restore_privilege() {
    static bool claimed = false;
    static bool in_force = false;
    if (claimed) return in_force;
    claimed = true;
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Succeeds with ERROR_NOT_ALL_ASSIGNED where the token lacks it.
    in_force =
        LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
        GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return in_force;
}

// Gives the temporary file the data file's owner where the runner may set it:
// itself, a group it may make owner, anyone for an administrator. A refusal
// leaves the runner the owner, the DACL saying who may do what all the same.
// Done before the DACL is set, which may deny the runner WRITE_OWNER.
void keep_owner(HANDLE temp, PSID owner) {
    PSID current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool same = GetSecurityInfo(temp, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &current, nullptr,
                                nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                EqualSid(current, owner);
    LocalFree(descriptor);
    if (same) return;
    HANDLE owning =
        ReOpenFile(temp, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (owning == INVALID_HANDLE_VALUE) return;
    auto set_owner = [&] {
        return SetSecurityInfo(owning, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                               nullptr, nullptr);
    };
    if (set_owner() == ERROR_INVALID_OWNER && claim_restore_privilege()) set_owner();
    CloseHandle(owning);
}

Bytes sid_bytes(PSID sid) {
    return {static_cast<const unsigned char*>(sid), GetLengthSid(sid)};
}

Bytes acl_bytes(PACL acl) {
    return acl ? Bytes{reinterpret_cast<const unsigned char*>(acl), acl->AclSize}
               : Bytes{nullptr, 0};
}

// Whether the temporary file, as the system made it, gives everybody the
// access the data file `data`, with that owner and DACL, gave: where it has
// another owner, only as far as owner_change_keeps_access can show.
bool keeps_access(HANDLE data, PSID data_owner, PACL data_dacl, HANDLE temp) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(temp, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    RunnerUser user;
    PSID runner = runner_sid(&user);
    DWORD rights = 0;
    bool kept_all =
        EqualSid(owner, data_owner) ||
        (runner != nullptr && runner_rights(data, &rights) &&
         owner_change_keeps_access(Security{sid_bytes(data_owner), acl_bytes(data_dacl)},
                                   Security{sid_bytes(owner), acl_bytes(dacl)},
                                   Runner{sid_bytes(runner), rights}));
    LocalFree(descriptor);
    return kept_all;
}

// Gives the temporary file the data file's DACL, and its owner where the
// runner may. The DACL's inherited entries stay inherited, from the same
// directory, unless the data file's DACL is protected from inheritance. A
// DACL that cannot be set is an access error: the converted file would grant
// or deny other access than the data file did. So is an owner that cannot be
// kept, unless nobody gains or loses by the change.
DWORD keep_security(HANDLE data, HANDLE temp) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(data, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return error;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    keep_owner(temp, owner);
    if (SetSecurityInfo(temp, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr) !=
            ERROR_SUCCESS ||
        !keeps_access(data, owner, dacl, temp))
        error = ERROR_ACCESS_DENIED;
    LocalFree(descriptor);
    return error;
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

// The named object that holds the working directory, while a pass runs.
HANDLE directory_lock = nullptr;

// The temporary file under way, for the console control handler, which runs
// on a thread of its own: its handle while it is open under its own name.
// Changed only under `temp_guard`, together with the file operations it
// describes, so that the handler never sees a rename or a creation half
// done.
SRWLOCK temp_guard = SRWLOCK_INIT;
HANDLE temp_handle = INVALID_HANDLE_VALUE;

// Marks an open file for deletion: it goes when its last handle is closed.
// Through the handle, never by name: whatever has come to bear the name
// meanwhile stays.
void mark_for_deletion(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// What standard output still holds (`keep_output_for_interruptions`), or
// nothing: changed and written only under `output_guard`.
SRWLOCK output_guard = SRWLOCK_INIT;
const PendingOutput* output_held = nullptr;

HANDLE std_handle(Stream stream) {
    return GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Ctrl-C, Ctrl-Break and closing the console: what standard output still
// holds is written out, the temporary file under way is removed, then the
// default handler ends the process as it would have without this one. The
// guards are never given back: the main thread stops at its next console
// output or file operation until the process ends.
BOOL WINAPI end_by_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    AcquireSRWLockExclusive(&output_guard);
    HANDLE output = std_handle(Stream::output);
    if (output_held && output != nullptr && output != INVALID_HANDLE_VALUE)
        write_file(file_of(output), output_held->data, output_held->size);
    AcquireSRWLockExclusive(&temp_guard);
    // It goes when its handle is closed, which ending the process does.
    if (temp_handle != INVALID_HANDLE_VALUE) mark_for_deletion(temp_handle);
    return FALSE;
}

// Closes a handle, and forgets it if it is the temporary file's. The caller
// holds `temp_guard`.
void close_guarded(HANDLE handle) {
    if (handle == temp_handle) temp_handle = INVALID_HANDLE_VALUE;
    CloseHandle(handle);
}

} // namespace

void prepare_process() {
    // No dialog boxes for a missing or unreadable medium: the call fails instead.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(end_by_console_event, TRUE);
}

// The name of the object that holds a directory: its identity, whatever path
// leads to it.
bool directory_lock_name(HANDLE directory, wchar_t (&name)[LOCK_NAME_SIZE]) {
    FILE_ID_INFO id{};
    if (!identity_of(directory, &id)) return false;
    int used = std::swprintf(name, LOCK_NAME_SIZE, L"Global\\vrxport-%016llx-",
                             static_cast<unsigned long long>(id.VolumeSerialNumber));
    for (BYTE byte : id.FileId.Identifier)
        used += std::swprintf(name + used, LOCK_NAME_SIZE - used, L"%02x", byte);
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

bool list_working_directory(void (*)(const char* name, void* context), void*) {
    // Windows may answer a listing of a share from one it read seconds
    // before, without the files another machine saved there since: each
    // name is looked up on its own.
    return false;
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
    // A link to a file is converted like the file it leads to, and the
    // converted file takes the link's name; a link to a directory opens as a
    // directory, and is absent.
    DWORD failure = 0;
    HANDLE handle = open_data(widen(name), &failure);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = static_cast<SysError>(failure);
        return means_absent(failure) ? OpenResult::absent : OpenResult::failed;
    }
    FileStamp stamp{};
    DWORD attributes = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK || !stamp_of(handle, &stamp, &attributes) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        return OpenResult::absent;
    }
    *file = file_of(handle);
    // A file the runner may not write by its DACL is no more replaced than a
    // read-only one.
    DWORD rights = 0;
    bool writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0 && runner_rights(handle, &rights) &&
                    may_write_data(rights);
    *info = FileInfo{attributes & KEPT_ATTRIBUTES, 0, 0, writable, stamp};
    return OpenResult::opened;
}

SysError create_temp_file(File* temp) {
    WideName wide = widen(TEMP_FILE_NAME);
    if (DWORD error = remove_leftover(wide)) return static_cast<SysError>(error);
    // DELETE: a failed file is discarded through its handle, by the tool or
    // its console control handler. WRITE_DAC: it takes the data file's DACL
    // (GENERIC_WRITE includes READ_CONTROL). Another run that created the
    // name first, since the leftover was removed, makes this fail with
    // ERROR_FILE_EXISTS.
    AcquireSRWLockExclusive(&temp_guard);
    HANDLE handle = CreateFileW(wide.text, GENERIC_WRITE | DELETE | WRITE_DAC, SHARE_MODE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (error == 0) temp_handle = handle;
    ReleaseSRWLockExclusive(&temp_guard);
    if (error != 0) return static_cast<SysError>(error);
    *temp = file_of(handle);
    return 0;
}

Failure keep_file_attributes(File data, const FileInfo& info, const char* name, File temp) {
    if (DWORD error = keep_security(handle_of(data), handle_of(temp)))
        return {name, static_cast<SysError>(error)};
    FILE_BASIC_INFO basic{}; // times left at 0 stay as they are
    DWORD attributes = info.mode & KEPT_ATTRIBUTES;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle_of(temp), FileBasicInfo, &basic, sizeof basic))
        return {TEMP_FILE_NAME, static_cast<SysError>(GetLastError())};
    return {nullptr, 0};
}

std::int64_t change_time_floor() {
    // A data file is open, shared for reading only, from its stamp to its
    // replacement: no change can be made to it unseen.
    return INT64_MAX;
}

SysError wait_for_change_time_past(File, std::int64_t) {
    return 0;
}

SysError rewind_file(File file) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN)
               ? 0
               : static_cast<SysError>(GetLastError());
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
    return {nullptr, 0};
}

SysError sync_directory() {
    // The flush after each rename has already made it durable.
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
    case ERROR_FILE_EXISTS: // another run created temp.vrx first
    case ERROR_ALREADY_EXISTS:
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

SysError write_stream(Stream stream, const char* data, std::size_t size) {
    HANDLE handle = std_handle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
    SysError error = write_file(file_of(handle), data, size);
    // A pipe whose reader has gone: broken, being closed, or (as Wine says
    // it) no longer connected.
    bool reader_gone =
        error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
    return reader_gone ? 0 : error;
}

void keep_output_for_interruptions(const PendingOutput* output) {
    hold_interruptions();
    output_held = output;
    allow_interruptions();
}

void hold_interruptions() {
    AcquireSRWLockExclusive(&output_guard);
}

void allow_interruptions() {
    ReleaseSRWLockExclusive(&output_guard);
}
