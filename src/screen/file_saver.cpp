#include "screen/file_saver.h"

#include "chip/file_writer.h"
#include "platform/dos_files.h"
#include "screen/code_buffer.h"
#include "screen/file_chooser.h"
#include "screen/save_load_dialog.h"
#include "screen/screen_settings.h"

namespace {

char code_file_text[CODE_FILE_MAX];

}  // namespace

const char* save_code_file() {
    const size_t size = format_code_file(settings.file_format, io_start, io_end, CodeBuffer, code_file_text);
    const DosWriteResult result = dos_write_file(settings.file_name, code_file_text, size);
    if (result == DOS_WRITE_OK) keep_directory();
    return code_file_write_message(result);
}
