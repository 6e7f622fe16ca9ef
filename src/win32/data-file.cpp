// Opening a data file and telling whether it changed: a link is followed
// only where the runner, the administrators or the system made it, each
// link of a chain looked at before it is followed, and a replacement goes
// ahead only while the file is as it was read.
#include "platform.h"
#include "system.h"

#include "link-path.h"

#include "dacl.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

static_assert(FILE_RIGHT_WRITE_DATA == FILE_WRITE_DATA && FILE_RIGHT_READ_CONTROL == READ_CONTROL &&
              FILE_RIGHT_WRITE_DAC == WRITE_DAC);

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

// How many links the way to one data file may pass, as the system's own
// limit for one path.
constexpr int LINK_LIMIT = 63;

// Room for the path of a link's target.
constexpr std::size_t LINK_PATH_SIZE = 1024;

struct LinkPath {
    wchar_t text[LINK_PATH_SIZE];
};

// A symbolic link's reparse data as the system lays it out: a header, then
// the names it holds.
struct SymbolicLinkHeader {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    DWORD flags;
};
constexpr DWORD SYMLINK_FLAG_RELATIVE_TARGET = 1;

// GENERIC_READ includes READ_CONTROL: the converted file takes the data
// file's security descriptor from this handle.
HANDLE open_for_reading(const wchar_t* path, DWORD flags) {
    return CreateFileW(path, GENERIC_READ, SHARE_MODE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN | flags, nullptr);
}

// Puts in `path` the path that the symbolic link open as `link`, whose path
// it holds, leads to, by the system's own rules (resolve_link_target).
bool follow_symbolic_link(HANDLE link, LinkPath* path) {
    alignas(DWORD) BYTE data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    SymbolicLinkHeader header;
    if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &got,
                         nullptr) ||
        got < sizeof header)
        return false;
    std::memcpy(&header, data, sizeof header);
    const std::size_t names = got - sizeof header;
    if (header.tag != IO_REPARSE_TAG_SYMLINK || header.substitute_offset > names ||
        header.substitute_length > names - header.substitute_offset)
        return false;
    const std::size_t length = header.substitute_length / sizeof(wchar_t);
    LinkPath target{};
    if (length >= LINK_PATH_SIZE) return false;
    std::memcpy(target.text, data + sizeof header + header.substitute_offset,
                length * sizeof(wchar_t));
    LinkPath next{};
    const bool relative = (header.flags & SYMLINK_FLAG_RELATIVE_TARGET) != 0;
    if (!resolve_link_target(path->text, target.text, length, relative, next.text, LINK_PATH_SIZE))
        return false;
    *path = next;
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

} // namespace

// Opens a data file for reading; on failure, INVALID_HANDLE_VALUE and the
// error in `*error`. Each name on the way is opened itself first: a link the
// tool does not follow is refused as access is, and a symbolic link it
// follows is held, sharing no deletion, while its target is opened the same
// way in turn, so that no link on the way can be replaced meanwhile. Any
// other reparse point (a junction, which leads to a directory, a
// deduplicated or cloud file) is opened again through its path. A link
// among the folders of a target's path is the system's to follow: only a
// chain of links to files is looked at link by link.
HANDLE open_data(const WideName& name, DWORD* error) {
    LinkPath path{};
    std::memcpy(path.text, name.text, sizeof name.text);
    HANDLE links[LINK_LIMIT];
    int held = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (;;) {
        HANDLE entry = open_for_reading(path.text, FILE_FLAG_OPEN_REPARSE_POINT);
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (entry == INVALID_HANDLE_VALUE ||
            !GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag)) {
            *error = GetLastError();
            if (entry != INVALID_HANDLE_VALUE) CloseHandle(entry);
            break;
        }
        if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            file = entry;
            break;
        }
        const bool surrogate = IsReparseTagNameSurrogate(tag.ReparseTag);
        if (surrogate && (!is_trusted_link(entry) || held == LINK_LIMIT)) {
            *error = ERROR_ACCESS_DENIED;
            CloseHandle(entry);
            break;
        }
        if (!surrogate || tag.ReparseTag != IO_REPARSE_TAG_SYMLINK) {
            file = open_for_reading(path.text, 0);
            if (file == INVALID_HANDLE_VALUE) *error = GetLastError();
            CloseHandle(entry);
            break;
        }
        links[held++] = entry;
        if (!follow_symbolic_link(entry, &path)) {
            *error = ERROR_CANT_RESOLVE_FILENAME;
            break;
        }
    }
    for (int i = 0; i < held; ++i)
        CloseHandle(links[i]);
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

// Whether the data file open as `handle` is still the file the tool opened,
// with the same content.
bool is_unchanged(HANDLE handle, const FileStamp& opened) {
    FileStamp now;
    DWORD attributes;
    return stamp_of(handle, &now, &attributes) && now == opened;
}

OpenResult open_data_file(WorkingDirectory&, const char* name, File* file, FileInfo* info,
                          SysError* error) {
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
    *info =
        FileInfo{.attributes = attributes & KEPT_ATTRIBUTES, .writable = writable, .stamp = stamp};
    return OpenResult::opened;
}

// The data file is held, shared for reading only, from its opening to its
// replacement, whose every attempt checks its stamp again (put_in_place).
Failure check_data_file_unchanged(File, const FileInfo&, const char*) {
    return NO_FAILURE;
}

std::int64_t change_time_floor(File) {
    // A data file is open, shared for reading only, from its stamp to its
    // replacement: no change can be made to it unseen.
    return INT64_MAX;
}

bool wait_for_change_time_past(const FileStamp&, File) {
    return true;
}
