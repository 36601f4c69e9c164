#include "screen/file_loader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "chip/file_reader.h"
#include "platform/cp866.h"
#include "platform/dos_files.h"
#include "screen/checksums.h"
#include "screen/code_buffer.h"
#include "screen/file_chooser.h"
#include "screen/save_load_dialog.h"
#include "screen/screen_settings.h"

namespace {

// Reads the open file into the CodeBuffer: nullptr when it ended normally, else the message.
const char* load_open_file(CodeFileRead& r, uint16_t format, uint32_t start) {
    const LoadStatus status = read_open_code_file(r, CodeBuffer, settings.memory_top, format, start);
    return status == LOAD_OK ? nullptr : load_status_message(status);
}

// Opens the file; the buffer's checksum is stale from here on, whatever the load does.
bool open_code_file(CodeFileRead& r, const std::string& linux_path) {
    if (!dos_open_read(r.file, linux_path)) return false;
    buffer_sum_valid = false;
    return true;
}

}  // namespace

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
