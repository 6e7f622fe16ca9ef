// The process and its system calls: the console's interruptions remove the
// temporary file under way, this run's alone, through its handle, and never
// one that has just become a data file; every error code has one fixed
// text.
#include "system.h"
#include "platform.h"

#include "command-line.h"
#include "format.h"

#include <windows.h>

#include <aclapi.h>

namespace {

// The longest command line Windows passes is 32767 UTF-16 units; each takes
// at most three bytes of UTF-8.
constexpr int COMMAND_LINE_SIZE = 3 * 32768;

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
        write_file(file_of(output), output_held->data, output_held->size.load());
    AcquireSRWLockExclusive(&temp_guard);
    // It goes when its handle is closed, which ending the process does.
    if (temp_handle != INVALID_HANDLE_VALUE) remove_temp_if_named(file_of(temp_handle));
    return FALSE;
}

} // namespace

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

// The temporary file under way, for the console control handler, which runs
// on a thread of its own: its handle while it is open under its own name.
// Changed only under `temp_guard`, together with the file operations it
// describes, so that the handler never sees a rename or a creation half
// done.
SRWLOCK temp_guard = SRWLOCK_INIT;
HANDLE temp_handle = INVALID_HANDLE_VALUE;

// Closes a handle, and forgets it if it is the temporary file's. The caller
// holds `temp_guard`.
void close_guarded(HANDLE handle) {
    if (handle == temp_handle) temp_handle = INVALID_HANDLE_VALUE;
    CloseHandle(handle);
}

void prepare_process() {
    // No dialog boxes for a missing or unreadable medium: the call fails instead.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(end_by_console_event, TRUE);
}

// The tool splits the process's command line itself, so that the same rules
// hold whatever C runtime it is linked with.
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

// The handler, on a thread of its own, waits meanwhile, and afterwards holds
// console output off for good.
void hold_interruptions() {
    AcquireSRWLockExclusive(&output_guard);
}

void allow_interruptions() {
    ReleaseSRWLockExclusive(&output_guard);
}
