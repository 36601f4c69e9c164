// The options window, where the option bits are chosen.
#pragma once

void run_options_window();
