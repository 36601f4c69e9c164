#include <cstdio>
#include <cstring>
#include <string>

#include "app/batch_mode.h"
#include "app/shell.h"
#include "platform/terminal_console.h"

int main(int argc, char** argv) {
    // An option selects the batch mode, which needs no terminal; "--" ends the options
    // and the next argument is the full screen's file.
    if (argc > 1 && argv[1][0] == '-') {
        if (std::strcmp(argv[1], "--") != 0) return batch_main(argc, argv);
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
