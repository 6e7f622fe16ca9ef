// The claim of temp.vrx, which keeps runs out of each other on every file
// system and share, written once over the services each platform provides
// (claim-primitives.h): a run writes only into a temp.vrx it created itself
// and holds, never takes another run's held file for a leftover, never
// removes anything under the name that another run holds, and renames into
// place only the file it holds. The mark of a pass only orders the runs of
// one machine around a replacement: it keeps nobody out.
//
// The life of this run's temp.vrx, one at a time:
//
//   made (O_EXCL) --held--> looked at by name --its own--> claimed
//        |                        |  elsewhere or gone
//        | name taken             +--> removed if still its own; made
//        v                             again, or another run is at work
//   leftover: gone, another run's, refused, or held and removed
//
//   claimed --take_claimed_temp_file--> written --replace_file--> a data
//   file (the name free: claimed again) | --discard_temp_file--> removed
//   claimed --discard_claimed_temp_file--> removed (the end of the pass)
//
// A claim refused (another run at work, or a leftover that may not be
// removed) stands for the next conversion, which reports it.
#include "temp-claim.h"

#include "claim-primitives.h"
#include "platform.h"

#include <cstdint>

namespace {

// Runs keep out of each other by temp.vrx alone: a run holds a temporary
// file of its own from the start of its pass, and again right after each
// replacement (TempClaim::claimed). Another run, on any machine, that starts
// meanwhile finds it held and stops before it lists anything; only somebody
// who may write the directory can make it. TempClaim::error is what the
// last claim met, and stands for the next conversion: a run that could not
// claim the file never claims it later, as it could then meet another run's
// pass from behind, at a file that run is converting.
//
// The name temp.vrx is free for a moment after each replacement, until the
// run claims it again: a run that starts then could take the directory from
// a run in the middle of its pass. The runs of one machine close that gap
// with a mark held for the whole pass (mark_pass), which keeps nobody out:
// a run that has just claimed temp.vrx and finds the mark held gives its
// file back for a moment, so that a run between a replacement and its next
// claim claims again and goes on, and this one then finds that run's
// temp.vrx and stops before it lists anything. Anybody who may read the
// directory can take the mark too: a run that still finds it held after
// MARK_WAIT_MS goes on without it.
constexpr std::int64_t MARK_WAIT_MS = 500;
constexpr std::int64_t STEP_ASIDE_MS = 5;  // a new run's first pause, its file given back
constexpr std::int64_t CLAIM_AGAIN_MS = 1; // a marked run's pause between claims

// How often a run makes temp.vrx before it takes the name for another run's:
// each try past the first means that a leftover was removed, or that
// another run took this run's new file for a leftover before it was held.
constexpr int TEMP_CLAIM_ATTEMPTS = 4;

// How often a leftover that readers hold, where this run cannot remove it, is
// looked at before it is refused.
constexpr int LEFTOVER_LOOKS = 3;

enum class Claim { claimed, another_run, refused };

// What a leftover found under the name comes to: the name is free to try
// again, another run is at work, or the leftover is refused (`*error`).
enum class Cleared { free_again, another_run, refused };

// Takes the leftover under the name (see take_leftover). Where only readers
// hold it, it is removed where this run holds it against every other run
// that could be removing it (`*leftover` open); where it cannot be (on
// Windows, on a share), it is taken again a moment later, LEFTOVER_LOOKS
// times in all, as another run testing the same leftover at the same moment
// holds it as a reader would, but for a moment only; then it is refused
// (`failed`, the readers' hold in `*error`).
Holder take_leftover_from_readers(const WorkingDirectory& directory, File* leftover,
                                  SysError* error) {
    for (int look = 1;; ++look) {
        *leftover = NO_FILE;
        Holder holder = take_leftover(directory, leftover, error);
        if (holder != Holder::a_reader || is_open(*leftover)) return holder;
        if (look == LEFTOVER_LOOKS) return Holder::failed;
        pause_for(CLAIM_AGAIN_MS);
    }
}

// Removes a leftover that no run holds. The name is checked once the
// leftover is held against every other run, so that no other run can have
// removed it and put its own there meanwhile; only then is it removed.
Cleared remove_leftover(const WorkingDirectory& directory, SysError* error) {
    File leftover = NO_FILE;
    Holder holder = take_leftover_from_readers(directory, &leftover, error);
    if (holder == Holder::gone) return Cleared::free_again;
    if (holder == Holder::a_run) return Cleared::another_run;
    if (holder == Holder::failed) return Cleared::refused;
    Cleared cleared = Cleared::free_again;
    Named named = temp_name_leads_to(directory, leftover, error);
    if (named == Named::failed) cleared = Cleared::refused;
    if (named == Named::this_file && (*error = remove_temp_if_named(leftover)) != 0)
        cleared = Cleared::refused;
    close_file(leftover);
    return cleared;
}

// Makes way where an exclusive create of TEMP_FILE_NAME has just been
// refused. Nothing but a regular file this run may write is ever removed: a
// symbolic link, a FIFO or anything else that cannot be held as a run holds
// its file is left as it is, since removing it by name, unheld, could remove
// a file another run has put there meanwhile.
Cleared clear_leftover(WorkingDirectory& directory, SysError* error) {
    switch (look_at_leftover(directory, error)) {
    case Leftover::gone:
        return Cleared::free_again;
    case Leftover::being_made:
        return Cleared::another_run;
    case Leftover::regular:
        return remove_leftover(directory, error);
    case Leftover::read_only:
        // A file this run may not write, under a mark another process
        // holds, is another user's run at work.
        return mark_pass(directory) == Mark::held_elsewhere ? Cleared::another_run
                                                            : Cleared::refused;
    default:
        return Cleared::refused;
    }
}

// Makes TEMP_FILE_NAME a new, empty file of this run's, open as `*temp` and
// held for as long as it stays open, so that no other run, on this machine
// or another, takes it for a leftover or puts its own in its place. Another
// run's file under the name means another run is at work: this one stops,
// leaving nothing of its own under the name. A new file that another run
// took for a leftover and removed before it was held is made again while
// the name is free: of two runs meeting here, the one that first holds its
// own file under the name goes on, and the other stops. Were the run whose
// file was removed to stop as well, both could.
Claim claim_temp_file(WorkingDirectory& directory, File* temp, SysError* error) {
    for (int attempt = 0; attempt < TEMP_CLAIM_ATTEMPTS; ++attempt) {
        File made = NO_FILE;
        Made result = make_temp_file(&made, error);
        if (result == Made::failed) return Claim::refused;
        if (result == Made::name_taken) {
            Cleared cleared = clear_leftover(directory, error);
            if (cleared == Cleared::another_run) return Claim::another_run;
            if (cleared == Cleared::refused) return Claim::refused;
            continue;
        }
        // Until it is held, the new file looks like a leftover to another
        // run, which may remove it: the name is looked at again once it is.
        if (hold_temp_file(made) == Hold::held_elsewhere) {
            close_file(made);
            return Claim::another_run;
        }
        Named named = temp_name_leads_to(directory, made, error);
        if (named == Named::this_file) {
            *temp = made;
            return Claim::claimed;
        }
        // Not gone on with: removed wherever the name still leads to it
        // (a look that was refused or failed says nothing of that), which
        // the removal checks while this run holds it.
        remove_temp_if_named(made);
        close_file(made);
        if (named == Named::failed) return Claim::refused;
        if (named == Named::another_file) return Claim::another_run;
        // Removed before it was held, and the name is free again.
    }
    // Taken away time and again: the runs in the way see a leftover where
    // this one made its file. Another run is at work.
    return Claim::another_run;
}

// Claims temp.vrx for the next conversion, into `claim.claimed`, or records
// why not in `claim.error`. The interruptions wait meanwhile.
Claim claim_ahead(TempClaim& claim) {
    claim.claimed = NO_FILE;
    claim.error = 0;
    hold_interruptions_while_claiming();
    Claim result = claim_temp_file(claim.directory, &claim.claimed, &claim.error);
    allow_interruptions_once_claimed(claim.claimed);
    if (result == Claim::another_run) claim.error = another_run_error();
    return result;
}

// Claims temp.vrx at the start of the pass. A run of this machine between a
// replacement and its next claim holds the mark: this run gives its file
// back until that run has claimed again, which its first pause gives it
// time for, or until a mark somebody else took has been waited for long
// enough. Each pause is twice the last, so that a mark that is no run's
// costs a few claims, not a hundred.
Claim claim_at_start(TempClaim& claim) {
    std::int64_t deadline = milliseconds_now() + MARK_WAIT_MS;
    for (std::int64_t pause = STEP_ASIDE_MS;; pause *= 2) {
        Claim result = claim_ahead(claim);
        std::int64_t left = deadline - milliseconds_now();
        if (result != Claim::claimed || mark_pass(claim.directory) != Mark::held_elsewhere ||
            left <= 0)
            return result;
        discard_temp_file(claim.claimed);
        claim.claimed = NO_FILE;
        pause_for(pause < left ? pause : left);
    }
}

} // namespace

SysError claim_working_directory(TempClaim& claim) {
    if (SysError error = open_working_directory(&claim.directory)) return error;
    // Anything but another run at work (a read-only leftover, a full disk)
    // stands for the first conversion, where it is reported.
    if (claim_at_start(claim) == Claim::another_run) {
        SysError error = claim.error;
        release_working_directory(claim);
        return error;
    }
    return 0;
}

// Where another run took temp.vrx in the moment it was free, a run of this
// machine that started meanwhile gives it back shortly. On a share the run
// may be another machine's, which does not, and which trying again could
// meet between two of its conversions: there the first answer stands.
void claim_after_replacement(TempClaim& claim) {
    std::int64_t deadline = milliseconds_now() + MARK_WAIT_MS;
    bool others_step_aside = claim.directory.marked && !directory_is_shared(claim.directory);
    while (claim_ahead(claim) == Claim::another_run && others_step_aside &&
           milliseconds_now() < deadline)
        pause_for(CLAIM_AGAIN_MS);
}

SysError discard_claimed_temp_file(TempClaim& claim) {
    SysError error = is_open(claim.claimed) ? discard_temp_file(claim.claimed) : 0;
    claim.claimed = NO_FILE;
    return error;
}

void release_working_directory(TempClaim& claim) {
    discard_claimed_temp_file(claim);
    claim.error = 0;
    close_working_directory(claim.directory);
}

SysError take_claimed_temp_file(TempClaim& claim, File* temp) {
    // Claimed at the start of the pass or right after the last replacement;
    // a conversion that failed ended the pass.
    if (!is_open(claim.claimed)) return claim.error ? claim.error : another_run_error();
    *temp = claim.claimed;
    claim.claimed = NO_FILE;
    return 0;
}
