// The full screen's save of a range of the CodeBuffer.
#pragma once

// Writes settings.file_name from io_start to io_end in settings.file_format: nullptr when
// it was written, else the message for the user (shown by the caller).
const char* save_code_file();
