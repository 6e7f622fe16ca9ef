// What the Windows files of the platform layer share, private to them: the
// tool's names widened, the temporary file under way for the console
// control handler, and the opening and identity of files.
#pragma once

#include "claim-primitives.h"
#include "format.h"
#include "platform.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Other processes may read the tool's files while it has them open, but not
// write, delete or rename them: a version saved over a data file under
// conversion is refused instead of lost, and no other process, on this
// machine or over a network share, can put a file in temp.vrx's place.
constexpr DWORD SHARE_MODE = FILE_SHARE_READ;

// Attributes a converted file takes over from the data file it replaces.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The tool's file names are short and ASCII: widening them is a plain copy.
constexpr std::size_t WIDE_NAME_SIZE = 16;
static_assert(NAME_BUFFER_SIZE <= WIDE_NAME_SIZE && sizeof TEMP_FILE_NAME <= WIDE_NAME_SIZE);

struct WideName {
    wchar_t text[WIDE_NAME_SIZE];
};

// Room for the runner's user and the largest SID a system gives.
struct RunnerUser {
    alignas(TOKEN_USER) BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
};

inline WideName widen(const char* name) {
    WideName wide{};
    for (std::size_t i = 0; name[i] != '\0' && i + 1 < WIDE_NAME_SIZE; ++i)
        wide.text[i] = static_cast<unsigned char>(name[i]);
    return wide;
}

inline HANDLE handle_of(File file) {
    // File holds a HANDLE as an integer, as the C runtime's _get_osfhandle
    // gives it, so that platform.h needs no <windows.h>.
    return reinterpret_cast<HANDLE>(file.handle); // NOLINT(performance-no-int-to-ptr)
}

inline File file_of(HANDLE handle) {
    return File{reinterpret_cast<std::intptr_t>(handle)};
}

// The runner (system.cpp).
PSID runner_sid(RunnerUser* user);
bool is_runner(PSID sid);
bool runner_rights(HANDLE file, DWORD* rights);

// The temporary file under way (system.cpp).
extern SRWLOCK temp_guard;
extern HANDLE temp_handle;
void close_guarded(HANDLE handle);

// The data file (data-file.cpp).
HANDLE open_data(const WideName& name, DWORD* error);
bool identity_of(HANDLE handle, FILE_ID_INFO* id);
bool is_unchanged(HANDLE handle, const FileStamp& opened);
