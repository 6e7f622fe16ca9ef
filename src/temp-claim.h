// The claim of temp.vrx, which keeps runs out of each other in a directory:
// a run converts only while it holds a temp.vrx of its own, made and held
// from the start of its pass and again right after each replacement.
//
//   TempClaim claim;
//   claim_working_directory(claim);          // before anything is listed
//   take_claimed_temp_file(claim, &temp);    // for each conversion
//   ...replace_file(temp, ...)...
//   claim_after_replacement(claim);          // right after each replacement
//   discard_claimed_temp_file(claim);      // once nothing is left to convert
//   release_working_directory(claim);        // at the end of the pass, always
//
// Every call but the first two reports nothing or returns the error to
// report; claim_working_directory's error stops the pass before it looks
// at any data file.
#pragma once

#include "platform.h"

struct TempClaim {
    WorkingDirectory directory;
    File claimed = NO_FILE; // the temp.vrx held for the next conversion
    SysError error = 0;     // why the last claim failed; stands for the next conversion
};

// Opens the working directory and claims temp.vrx for the pass. An error
// (another run at work, or a directory that cannot be opened) ends the pass
// at once, with the directory released; anything else that kept the claim
// from being made (a read-only leftover, a full disk) is left for the first
// conversion to report.
SysError claim_working_directory(TempClaim& claim);

// Hands over the claimed temp.vrx, new and empty, as `*temp` for writing,
// or the error that kept it from being claimed. The conversion then owns it:
// replace_file puts it in place, or discard_temp_file removes it.
SysError take_claimed_temp_file(TempClaim& claim, File* temp);

// Claims temp.vrx again for the next conversion, right after a replacement
// freed the name.
void claim_after_replacement(TempClaim& claim);

// Removes the temp.vrx claimed for a next conversion: 0, or why it could not
// be removed.
SysError discard_claimed_temp_file(TempClaim& claim);

// Gives the working directory back: what is still claimed is removed, the
// mark let go, the directory closed.
void release_working_directory(TempClaim& claim);
