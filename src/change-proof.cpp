// What proves a data file unchanged, in order of strength: a lease that
// every write breaks (a local file system's, or an SMB client's backed by
// the server's) proves it alone, beside the check that the name still leads
// to the file; otherwise the stamp does, checked just before the
// replacement, once the file system's clock is past the file's last change
// (a change made before that is in what is read, any later one shows in the
// stamp), with a local lease beside it for this machine's writers; and where
// the stamp may miss a write in place or the clock cannot be shown past,
// the content read is compared with a second read, as late as can be.
#include "change-proof.h"

#include <algorithm>

ChangeProof choose_change_proof(const FileInfo& info, std::int64_t floor, File claimed) {
    ChangeProof proof;
    // A lease on a local file system is broken by every open for writing
    // from now on, and a program that had the file open so when it was
    // taken refused it: whatever was written before is in what is read, and
    // any later write breaks it. Nothing to wait for, nothing to compare.
    if (info.leased && !info.on_share) return proof;
    proof.compare_content =
        !info.lease_shows_every_write &&
        (info.stamp_may_miss_writes || (may_change_unseen(info.stamp.changed, floor) &&
                                        !wait_for_change_time_past(info.stamp, claimed)));
    return proof;
}

void note_content(ChangeProof& proof, const char* data, std::size_t size) {
    if (proof.compare_content) add_content(proof.content, data, size);
}

// Bytes past a Ctrl-Z are not compared, as the converted file would be the
// same whatever they hold: only as many bytes as the first read took.
Failure confirm_content(const ChangeProof& proof, File file, const char* name, char* buffer,
                        std::size_t buffer_size) {
    if (!proof.compare_content) return NO_FAILURE;
    if (SysError error = rewind_file(file)) return {name, error};
    ContentHash again;
    for (std::uint64_t left = proof.content.length; left > 0;) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_size));
        SysError error = 0;
        long got = read_file(file, buffer, size, &error);
        if (got < 0) return {name, error};
        if (got == 0) break;
        add_content(again, buffer, static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    return again == proof.content ? NO_FAILURE : Failure{name, access_denied_error()};
}
