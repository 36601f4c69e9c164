#include "screen/file_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "chip/settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums.h"
#include "screen/file_chooser.h"
#include "chip/hex_reader.h"
#include "screen/save_load_dialog.h"
#include "chip/srec.h"
#include "platform/cp866.h"
#include "platform/dos_files.h"

// A strict load checks the lines of every address the buffer has.
static_assert(CODE_BUFFER_SIZE <= CODE_LOAD_ADDRESSES);

namespace {

// One load's file and record reader, on the stack of the routine that loads.
struct CodeFileRead {
    DosReadFile file;
    CodeLoad load;
};

// Reads the open file into the buffer and closes it; how the load ended. A `byte_limit`
// (code_file_limit) ends a file that goes on longer than any code file for the chip.
LoadStatus read_open_file(CodeFileRead& r, uint8_t* buffer, uint16_t memory_top, uint16_t format, uint32_t start,
                          bool strict = false, uint8_t* covered = nullptr, uint32_t byte_limit = 0) {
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
    const LoadStatus status = code_load_finish(r.load, read_failed);
    dos_close_read(r.file);
    return status;
}

// Reads the open file into the CodeBuffer: nullptr when it ended normally, else the message.
const char* load_open_file(CodeFileRead& r, uint16_t format, uint32_t start) {
    const LoadStatus status = read_open_file(r, CodeBuffer, settings.memory_top, format, start);
    return status == LOAD_OK ? nullptr : load_status_message(status);
}

// Opens the file; the buffer's checksum is stale from here on, whatever the load does.
bool open_code_file(CodeFileRead& r, const std::string& linux_path) {
    if (!dos_open_read(r.file, linux_path)) return false;
    buffer_sum_valid = false;
    return true;
}

// The message of a failed load ("Неверный Формат Файла: record checksum wrong") and the
// line it concerns (0 for a binary file and a failed read).
std::string failed_load_message(const CodeFileRead& r, LoadStatus status, int& line) {
    std::string message = load_status_message(status);
    if (r.load.format != FORMAT_BINARY && status != LOAD_READ_ERROR) line = r.load.line_number;
    if (r.load.problem[0]) message += std::string(": ") + r.load.problem;
    return message;
}

}  // namespace

const char* read_code_file(const char* utf8_path, uint8_t* buffer, uint16_t memory_top, uint16_t format,
                           uint32_t start) {
    CodeFileRead r;
    if (!dos_open_read(r.file, utf8_path)) return NO_ACCESS_MESSAGE;
    const LoadStatus status = read_open_file(r, buffer, memory_top, format, start);
    if (status == LOAD_OK) return nullptr;
    if (!is_srec_format(format)) return load_status_message(status);
    // S-records are always strict: the fault and its line.
    static std::string message;
    int line = 0;
    message = failed_load_message(r, status, line);
    if (line) message += " (line " + std::to_string(line) + ")";
    return message.c_str();
}

bool read_code_file_noting(const char* utf8_path, uint8_t* buffer, uint16_t memory_top, uint16_t format,
                           uint32_t start, bool strict, uint8_t* covered, std::string& message, int& line) {
    line = 0;
    CodeFileRead r;
    const bool standard_input = std::strcmp(utf8_path, "-") == 0;
    if (standard_input ? !dos_open_standard_input(r.file) : !dos_open_read(r.file, utf8_path)) {
        message = NO_ACCESS_MESSAGE;
        return false;
    }
    const LoadStatus status =
        read_open_file(r, buffer, memory_top, format, start, strict, covered, code_file_limit(memory_top));
    if (status == LOAD_OK) return true;
    message = failed_load_message(r, status, line);
    return false;
}

void set_load_file_label(const char* cp866_name) {
    const char* name = cp866_name;
    for (const char* p = cp866_name; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    std::memset(load_file_label, ' ', LOAD_FILE_LABEL_LENGTH);
    const size_t n = std::min(std::strlen(name), size_t(LOAD_FILE_LABEL_LENGTH));
    std::memcpy(load_file_label, name, n);
    load_file_label[LOAD_FILE_LABEL_LENGTH] = 0;
}

const char* load_code_file() {
    CodeFileRead r;
    if (!open_code_file(r, file_name_path())) return NO_ACCESS_MESSAGE;
    const char* message = load_open_file(r, settings.file_format, io_start);
    if (!message) set_load_file_label(settings.file_name);
    return message;
}

const char* load_code_file_named(const char* path) {
    CodeFileRead r;
    const std::string cp866 = cp866_from_utf8(path);
    if (cp866.size() < size_t(FILE_NAME_SIZE)) std::memcpy(settings.file_name, cp866.c_str(), cp866.size() + 1);
    // The name stays as typed ("CODE." on the panel); the file opened is the one DOS
    // would open ("CODE.": CODE).
    if (!open_code_file(r, dos_resolve_native_path(dos_without_trailing_dots(path).c_str()))) return NO_ACCESS_MESSAGE;
    const char* message = load_open_file(r, FORMAT_INTEL_HEX, 0);
    if (!message) set_load_file_label(cp866.c_str());
    return message;
}
