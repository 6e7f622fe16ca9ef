// What a converted file keeps of its data file besides the content: DACL,
// attributes and owner, so that nobody gains or loses access by a
// conversion. The DACL the system made is read back and judged against the
// data file's by what it lets each user do, not by its bytes: a file system
// may keep the same access in another form. A folder that passes on other
// entries than the data file took, or an owner the runner cannot keep,
// refuses the data file unless nobody gains or loses by the difference.
// (Wine, in a folder others may write, such as a tmpfs's root or /tmp,
// makes every file it is given a DACL for writable by all: refused.)
#include "platform.h"
#include "system.h"

#include "dacl.h"
#include "format.h"

#include <windows.h>

#include <aclapi.h>

namespace {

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

bool is_protected(PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return GetSecurityDescriptorControl(descriptor, &control, &revision) &&
           (control & SE_DACL_PROTECTED) != 0;
}

// A file's owner and DACL as the system gives them, in `descriptor`, to be
// freed with LocalFree.
struct FileSecurity {
    PSID owner;
    PACL dacl;
    PSECURITY_DESCRIPTOR descriptor;
};

DWORD read_security(HANDLE file, FileSecurity* security) {
    *security = FileSecurity{nullptr, nullptr, nullptr};
    return GetSecurityInfo(file, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &security->owner,
                           nullptr, &security->dacl, nullptr, &security->descriptor);
}

Security judged(const FileSecurity& security) {
    return {sid_bytes(security.owner), acl_bytes(security.dacl), is_protected(security.descriptor)};
}

// Whether the temporary file, as the system made it, gives everybody the
// access the data file `data`, with security `kept`, gave: the same entries,
// read back, as the folder's inherited ones were taken anew; and where it
// has another owner, only as far as conversion_keeps_access can show.
bool keeps_access(HANDLE data, const FileSecurity& kept, HANDLE temp) {
    FileSecurity made;
    if (read_security(temp, &made) != ERROR_SUCCESS) return false;
    RunnerUser user;
    Runner runner{{nullptr, 0}, 0};
    // The runner counts only for another owner, and is asked for only then.
    bool known = true;
    if (!EqualSid(made.owner, kept.owner)) {
        PSID sid = runner_sid(&user);
        DWORD rights = 0;
        known = sid != nullptr && runner_rights(data, &rights);
        if (known) runner = {sid_bytes(sid), rights};
    }
    bool kept_all = known && conversion_keeps_access(judged(kept), judged(made), runner);
    LocalFree(made.descriptor);
    return kept_all;
}

// Gives the temporary file the data file's DACL, and its owner where the
// runner may. A protected DACL is set protected. An unprotected one is set
// unprotected: the system takes its inherited entries anew from the folder
// as it is now, in place of those the data file carries, which came from
// the folder it was made in and when. Read back, they must have the same
// effect, or the converted file would grant or deny other access than the
// data file did (a file moved in from another folder, a folder changed
// without passing its change on): an access error, as is a DACL that cannot
// be set, and an owner that cannot be kept unless nobody gains or loses by
// the change.
DWORD keep_security(HANDLE data, HANDLE temp) {
    FileSecurity kept;
    if (DWORD error = read_security(data, &kept)) return error;
    SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        (is_protected(kept.descriptor) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    keep_owner(temp, kept.owner);
    DWORD error = ERROR_SUCCESS;
    if (SetSecurityInfo(temp, SE_FILE_OBJECT, which, nullptr, nullptr, kept.dacl, nullptr) !=
            ERROR_SUCCESS ||
        !keeps_access(data, kept, temp))
        error = ERROR_ACCESS_DENIED;
    LocalFree(kept.descriptor);
    return error;
}

} // namespace

Failure keep_file_attributes(File data, const FileInfo& info, const char* name, File temp) {
    if (DWORD error = keep_security(handle_of(data), handle_of(temp)))
        return {name, static_cast<SysError>(error)};
    FILE_BASIC_INFO basic{}; // times left at 0 stay as they are
    DWORD attributes = info.attributes & KEPT_ATTRIBUTES;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle_of(temp), FileBasicInfo, &basic, sizeof basic))
        return {TEMP_FILE_NAME, static_cast<SysError>(GetLastError())};
    return NO_FAILURE;
}
