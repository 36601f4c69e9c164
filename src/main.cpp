#include <cstdio>
#include <cstring>
#include <string>

#include "batch/batch_mode.h"
#include "screen/shell.h"
#include "platform/process.h"
#include "platform/terminal_console.h"

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard stream must not lend its number to
    // the serial port or a save.
    standard_streams_ensure();
    // An option anywhere selects the batch mode, which needs no terminal; "--" ends the
    // options, so "torvek -- -fw.hex" is the full screen with that file.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (argv[i][0] == '-') return batch_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--") == 0) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    std::string why;
    if (!terminal_console_start(why)) {
        std::fprintf(stderr, "torvek: %s\n", why.c_str());
        return TERMINAL_UNAVAILABLE_EXIT;
    }
    const int code = torvek_main(argc, argv);
    terminal_console_end();
    return code;
}
