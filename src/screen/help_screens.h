// The two help screens (F1).
#pragma once

void help_dump_window();
void help_options_window();
