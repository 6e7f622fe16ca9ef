#include "convert.h"

#include "change-proof.h"
#include "console.h"
#include "format.h"
#include "platform.h"
#include "temp-claim.h"
#include "text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

namespace {

// The pass's buffers, reused for every file. The output block holds a block
// whose every byte is a bare LF.
char read_block[READ_BLOCK_SIZE];
char write_block[2 * READ_BLOCK_SIZE];

// A read returns at most one block, so its count fits a long everywhere.
static_assert(READ_BLOCK_SIZE <= LONG_MAX);

// The data file under conversion.
struct DataFile {
    char name[NAME_BUFFER_SIZE];
    int number;
    File file;
    FileInfo info;
    SysError read_error; // why the last read failed
    ChangeProof proof;   // what proves it unchanged at its replacement
};

long read_data_block(DataFile& data, char* buffer, std::size_t size) {
    long got = read_file(data.file, buffer, size, &data.read_error);
    if (got > 0) note_content(data.proof, buffer, static_cast<std::size_t>(got));
    return got;
}

// The reader's source: the data file handed to make_reader.
long read_data_for_reader(void* context, char* buffer, std::size_t size) {
    return read_data_block(*static_cast<DataFile*>(context), buffer, size);
}

enum class Header { accepted, rejected, failed };

Header read_header(TextReader& reader, const HeaderLayout& layout, std::int32_t* value) {
    char line[LINE_BUFFER_SIZE];
    for (int index = 0; index < layout.line_count; ++index) {
        std::size_t length = 0;
        ReadStatus status = read_header_line(reader, line, &length);
        if (status == ReadStatus::error) return Header::failed;
        // A line too long to read in one piece is taken for no header, since
        // what would be dropped of it cannot be known to be header text.
        if (status != ReadStatus::line || !layout.read_line(index, {line, length}, value))
            return Header::rejected;
    }
    return Header::accepted;
}

// Writes the converted body into `temp`, starting with what reading the
// header left in the reader's buffer. Nothing past a Ctrl-Z is read.
Failure write_body(TextReader& reader, DataFile& data, File temp, std::uint64_t written) {
    BodyState body{false, reader.text_ended};
    const char* block = reader.buffer + reader.pos;
    std::size_t pending = reader.len - reader.pos;
    while (!body.ended) {
        BodyChunk chunk = convert_body(body, block, pending, write_block);
        if (SysError error = write_file(temp, chunk.data, chunk.size))
            return {TEMP_FILE_NAME, error};
        if (body.ended) break;
        written += chunk.size;
        // While the body passes through unchanged, the next read is sized so
        // that the next write ends on a block boundary of the temporary file.
        bool unchanged = chunk.data == block;
        std::size_t next =
            unchanged ? READ_BLOCK_SIZE - written % READ_BLOCK_SIZE : READ_BLOCK_SIZE;
        long got = read_data_block(data, read_block, next);
        if (got < 0) return {data.name, data.read_error};
        body.ended = got == 0;
        block = read_block;
        pending = static_cast<std::size_t>(got);
    }
    return NO_FAILURE;
}

// Writes the converted file into a new temporary file, gives it what the
// converted file keeps of the data file, and flushes it to stable storage.
// On failure the temporary file is gone.
Failure write_temp_file(TempClaim& claim, DataFile& data, TextReader& reader,
                        const HeaderLayout& to, std::int32_t value, File* temp) {
    if (SysError error = take_claimed_temp_file(claim, temp)) return {TEMP_FILE_NAME, error};
    char header[HEADER_TEXT_SIZE];
    std::size_t size = encode_text(header, to.write(value, data.number, header), write_block);
    Failure failure = NO_FAILURE;
    if (SysError error = write_file(*temp, write_block, size))
        failure = {TEMP_FILE_NAME, error};
    else
        failure = write_body(reader, data, *temp, size);
    if (ok(failure)) failure = keep_file_attributes(data.file, data.info, data.name, *temp);
    if (ok(failure))
        if (SysError error = flush_file(*temp)) failure = {TEMP_FILE_NAME, error};
    if (!ok(failure)) discard_temp_file(*temp);
    return failure;
}

// The pass: what it works with, handed to each call that needs it.
struct Pass {
    const HeaderLayout& from;
    const HeaderLayout& to;
    TempClaim claim;
    // The numbers whose names the working directory held when the pass
    // began; the others are absent. A file that appears after that is left
    // for the next run, as one that appears after the pass has gone past
    // its number.
    bool listed[FILE_COUNT];
    // The data file under conversion: a failure names it until the pass
    // reports it.
    DataFile data;
    bool any_replaced;
};

// Converts an opened data file whose header was accepted, and closes it. On
// any failure the data file stays as it was and the temporary file is gone.
// After a replacement temp.vrx is claimed again for the next conversion.
Failure convert_accepted(Pass& pass, TextReader& reader, std::int32_t value) {
    DataFile& data = pass.data;
    File temp = {};
    Failure failure = NO_FAILURE;
    if (!data.info.writable)
        failure = {data.name, access_denied_error()};
    else
        failure = write_temp_file(pass.claim, data, reader, pass.to, value, &temp);
    if (ok(failure)) {
        // The stamp first, then the content, if that is the proof, as late as
        // can be: the last look before the replacement.
        failure = check_data_file_unchanged(data.file, data.info, data.name);
        if (ok(failure))
            failure =
                confirm_content(data.proof, data.file, data.name, read_block, READ_BLOCK_SIZE);
        if (!ok(failure)) discard_temp_file(temp);
    }
    if (!ok(failure)) {
        close_file(data.file);
        return failure;
    }
    // The data file stays open until its replacement, which looks at its
    // lease last.
    failure = replace_file(temp, data.file, data.info, data.name);
    if (!ok(failure)) return failure;
    pass.any_replaced = true;
    claim_after_replacement(pass.claim);
    return NO_FAILURE;
}

// Tests the header of an opened data file and converts it when it is in the
// source layout; closes it either way.
Failure convert_if_in_source_layout(Pass& pass) {
    DataFile& data = pass.data;
    TextReader reader = make_reader({read_data_for_reader, &data}, read_block, READ_BLOCK_SIZE);
    std::int32_t value = 0;
    Header header = read_header(reader, pass.from, &value);
    if (header == Header::accepted) return convert_accepted(pass, reader, value);
    close_file(data.file);
    return header == Header::failed ? Failure{data.name, data.read_error} : NO_FAILURE;
}

// Deals with one file number: opens its file, lists it and converts it.
Failure convert_number(Pass& pass, int number) {
    DataFile& data = pass.data;
    data = DataFile{};
    data.number = number;
    data_file_name(number, data.name);
    // Taken before the file's stamp, so that it lies below the change time
    // of every change made after that.
    std::int64_t floor = change_time_floor(pass.claim.claimed);
    SysError open_error = 0;
    switch (open_data_file(pass.claim.directory, data.name, &data.file, &data.info, &open_error)) {
    case OpenResult::absent:
        return NO_FAILURE;
    case OpenResult::failed:
        return {data.name, open_error};
    case OpenResult::opened:
        print_line(data.name);
        data.proof = choose_change_proof(data.info, floor, pass.claim.claimed);
        return convert_if_in_source_layout(pass);
    }
    return NO_FAILURE;
}

void mark_listed(const char* name, void* context) {
    if (int number = data_file_number(name); number >= 0)
        static_cast<Pass*>(context)->listed[number] = true;
}

void list_data_files(Pass& pass) {
    std::fill(std::begin(pass.listed), std::end(pass.listed), false);
    if (!list_working_directory(pass.claim.directory, mark_listed, &pass))
        std::fill(std::begin(pass.listed), std::end(pass.listed), true);
}

// The end of a pass that got as far as its claim: what it still holds goes,
// and the renames are made durable. `failure` is the pass's first failure,
// which stands before any met here.
Failure end_pass(Pass& pass, Failure failure) {
    // The temp.vrx claimed for a next conversion goes before the directory is
    // synced, so that its removal lasts as the renames do. One left behind
    // would be a leftover to every other user's run: a failure to remove it
    // is the run's failure too, unless an earlier one has been reported, as
    // is one here: the renames are durable only once the directory is.
    if (SysError error = discard_claimed_temp_file(pass.claim); error && ok(failure))
        failure = {TEMP_FILE_NAME, error};
    if (pass.any_replaced)
        if (SysError error = sync_directory(pass.claim.directory); error && ok(failure))
            failure = {DIRECTORY_NAME, error};
    release_working_directory(pass.claim);
    return failure;
}

int convert_files(const HeaderLayout& from, const HeaderLayout& to) {
    Pass pass{from, to, {}, {}, {}, false};
    // Another run in this directory would share the temporary file's name and
    // race for the data files: the pass stops before it has looked at any.
    if (SysError error = claim_working_directory(pass.claim)) {
        print_error_line(TEMP_FILE_NAME, error_text(error));
        return 1;
    }
    list_data_files(pass);
    Failure failure = NO_FAILURE;
    for (int number = 0; number < FILE_COUNT && ok(failure); ++number)
        if (pass.listed[number]) failure = convert_number(pass, number);
    failure = end_pass(pass, failure);
    if (ok(failure)) return 0;
    print_error_line(failure.name, error_text(failure.error));
    return 1;
}

} // namespace

int upgrade_files() {
    return convert_files(VER200_LAYOUT, VER210_LAYOUT);
}

int downgrade_files() {
    return convert_files(VER210_LAYOUT, VER200_LAYOUT);
}
