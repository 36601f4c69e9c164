#include <cstdio>
#include <string>

#include "app/shell.h"
#include "platform/terminal_console.h"

int main(int argc, char** argv) {
    std::string why;
    if (!terminal_console_start(why)) {
        std::fprintf(stderr, "torvek: %s\n", why.c_str());
        return TERMINAL_UNAVAILABLE_EXIT;
    }
    const int code = torvek_main(argc, argv);
    terminal_console_end();
    return code;
}
