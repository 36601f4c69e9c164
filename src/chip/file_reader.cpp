/*
 * Pumps a file or standard input, byte by byte, through the code_load_* state machine and turns
 * the outcome into a status, or into a message and a line number. read_code_file_noting opens the
 * source and hands it over to read_open_code_file, which closes it however the load ends. Bytes
 * stored before a fault stay in the caller's buffer, so a failed load can leave a partly changed
 * image.
 */
#include "chip/file_reader.h"

#include <cstring>
#include <string>

#include "chip/code_image.h"
#include "chip/srec.h"

// A strict load checks the lines of every address the buffer has.
static_assert(CODE_BUFFER_SIZE <= CODE_LOAD_ADDRESSES);

LoadStatus read_open_code_file(CodeFileRead& r, uint8_t* buffer, uint16_t memory_top, uint16_t format, uint32_t start,
                               bool strict, uint8_t* covered, uint32_t byte_limit) {
    // This resets strict, covered and byte_limit too, so setting them any earlier would silently
    // give a lenient, unlimited load.
    code_load_begin(r.load, buffer, memory_top, format, start);
    r.load.strict = strict;
    r.load.covered = covered;
    r.load.byte_limit = byte_limit;
    bool read_failed = false;
    for (;;) {
        const int b = dos_read_byte(r.file);
        if (b == DOS_EOF) break;
        if (b == DOS_READ_ERROR) {
            read_failed = true;
            break;
        }
        if (!code_load_byte(r.load, uint8_t(b))) break;
    }
    // Needed after a plain end of file as well: a last line without its line end is still pending
    // in the load.
    const LoadStatus status = code_load_finish(r.load, read_failed);
    dos_close_read(r.file);
    return status;
}

namespace {

// The message of a failed load ("Неверный Формат Файла: record checksum wrong") and the
// line it concerns (0 for a binary file and a failed read).
std::string failed_load_message(const CodeFileRead& r, LoadStatus status, int& line) {
    std::string message = load_status_message(status);
    // Otherwise line keeps the 0 the caller gave it.
    if (r.load.format != FORMAT_BINARY && status != LOAD_READ_ERROR) line = r.load.line_number;
    if (r.load.problem[0]) message += std::string(": ") + r.load.problem;
    return message;
}

}  // namespace

bool read_code_file_noting(const char* utf8_path, uint8_t* buffer, uint16_t memory_top, uint16_t format,
                           uint32_t start, bool strict, uint8_t* covered, std::string& message, int& line) {
    line = 0;
    CodeFileRead r;
    const bool standard_input = std::strcmp(utf8_path, "-") == 0;
    if (standard_input ? !dos_open_standard_input(r.file) : !dos_open_read(r.file, utf8_path)) {
        message = NO_ACCESS_MESSAGE;
        return false;
    }
    // For memory_top 01FFh the limit is 64 * 512 + 65536 = 98304 bytes.
    const LoadStatus status =
        read_open_code_file(r, buffer, memory_top, format, start, strict, covered, code_file_limit(memory_top));
    if (status == LOAD_OK) return true;
    message = failed_load_message(r, status, line);
    return false;
}
