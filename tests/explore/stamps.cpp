// The stamp table (schedule_protocol.h): a file's entry is made the first
// time a step changes it or finds it new, and every entry is the virtual
// time of the step that last changed the file. The table is emptied at the
// start of each schedule (run_schedule).
#include "stamps.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace explorer {

namespace {

// Finds the entry by a linear scan over the first `count` slots, so an inode has at most one. An
// unknown inode takes the next slot: with `count` at 3 it gets entries[3] and `count` becomes 4.
// Only the inode is filled in here; the times are left to stamp().
StampEntry* stamps_of(StampTable* table, std::uint64_t inode) {
    for (std::int64_t i = 0; i < table->count; ++i)
        if (table->entries[i].inode == inode) return &table->entries[i];
    // A full table yields null, and stamp() then records nothing for that file.
    if (table->count == static_cast<std::int64_t>(STAMP_TABLE_SIZE)) return nullptr;
    StampEntry* entry = &table->entries[table->count++];
    entry->inode = inode;
    return entry;
}

bool any_of(const char* call, const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (std::strcmp(call, names[i]) == 0) return true;
    return false;
}

} // namespace

bool map_stamp_table(Explorer& x, const std::string& path) {
    x.stamps_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Growing the just truncated file fills it with zero bytes, so the table starts with a `count`
    // of 0.
    if (x.stamps_fd < 0 || ftruncate(x.stamps_fd, sizeof(StampTable)) != 0) return false;
    // Shared, so that what the explorer writes shows in each process that maps the same file.
    void* mapped =
        mmap(nullptr, sizeof(StampTable), PROT_READ | PROT_WRITE, MAP_SHARED, x.stamps_fd, 0);
    if (mapped == MAP_FAILED) return false;
    x.stamps = static_cast<StampTable*>(mapped);
    return true;
}

void stamp(const Run& r, std::uint64_t inode, bool modified) {
    StampEntry* entry = stamps_of(r.x.stamps, inode);
    if (!entry) return;
    // Times are kept relative to VIRTUAL_START: a step 7 ns after it stores 7.
    entry->changed_ns = r.now - VIRTUAL_START;
    if (modified) entry->modified_ns = entry->changed_ns;
}

void stamp_new_files(const Run& r) {
    DIR* dir = opendir(r.dir.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        bool known = false;
        // A file already in the table keeps its times, whichever step stamped it.
        for (std::int64_t i = 0; i < r.x.stamps->count; ++i)
            known = known || r.x.stamps->entries[i].inode == entry->d_ino;
        if (!known) stamp(r, entry->d_ino, true);
    }
    closedir(dir);
}

// Works from the pending call, before it is made: a name about to be unlinked can still be looked
// up. `content` is set even when the result is false; `inode` only when it is true.
bool changed_by(const Run& r, int thread, std::uint64_t* inode, bool* content) {
    const Point& call = r.procs[thread].pending;
    static const char* const CONTENT[] = {"write", "pwrite", "ftruncate", "futimens"};
    static const char* const ATTRIBUTES[] = {
        "fchmod",       "fchmodat",  "chmod",    "fchown",    "fchownat",    "lchown",
        "chown",        "fsetxattr", "setxattr", "lsetxattr", "removexattr", "lremovexattr",
        "fremovexattr", "rename",    "renameat", "renameat2", "unlink",      "unlinkat",
        "link",         "linkat",    "utimensat"};
    *content = any_of(call.call, CONTENT, std::size(CONTENT));
    bool attributes = any_of(call.call, ATTRIBUTES, std::size(ATTRIBUTES));
    if (!*content && !attributes) return false;
    struct stat st;
    std::string path =
        call.name[0] && call.name[0] != '/'
            ? r.dir + "/" + call.name
            : "/proc/" + std::to_string(r.procs[thread].pid) + "/fd/" + std::to_string(call.fd);
    // lstat takes a symbolic link under the name itself, while stat follows the /proc link to the
    // open file.
    if ((call.name[0] ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) return false;
    *inode = st.st_ino;
    return true;
}

} // namespace explorer
