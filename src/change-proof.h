// A save made during the run is never lost: what proves a data file
// unchanged from its opening to its replacement, decided once for each file
// and confirmed just before the replacement.
//
//   floor = change_time_floor(claimed);               // before the file is opened
//   open_data_file(...);
//   ChangeProof proof = choose_change_proof(info, floor, claimed);
//   note_content(proof, ...) for every block read;
//   check_data_file_unchanged(...);                    // the stamp
//   confirm_content(proof, ...);                       // the content, last
//   replace_file(...)                                  // the lease, then the rename
//
// The platform gathers the evidence (FileInfo: a lease, whether the stamp
// can miss a write; the clock; the checks of stamp and lease); this decides
// which of it stands, and holds the content check.
#pragma once

#include "platform.h"
#include "unseen-change.h"

#include <cstddef>
#include <cstdint>

struct ChangeProof {
    // No lease shows every write and the stamp may miss one (an SMB share
    // without the server's lease, or a file system whose clock could not be
    // shown past the file's change time before it was read): what is read
    // is hashed, read again and compared before the replacement.
    bool compare_content = false;
    ContentHash content;
};

// Decides what proves the data file described by `info` unchanged, waiting
// for its file system's clock where that is what serves. `floor` is
// change_time_floor's answer from before the file was opened; `claimed` the
// temp.vrx claimed for the next conversion.
ChangeProof choose_change_proof(const FileInfo& info, std::int64_t floor, File claimed);

// Adds a block read of the data file to what is compared.
void note_content(ChangeProof& proof, const char* data, std::size_t size);

// Reads the data file `file`, named `name`, again into `buffer` and compares
// it with what was read, where the proof is the content: an access error for
// `name` when it differs, or the read's error.
Failure confirm_content(const ChangeProof& proof, File file, const char* name, char* buffer,
                        std::size_t buffer_size);
