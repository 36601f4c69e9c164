// The key hints on the top line.
#pragma once

void draw_key_hints(int clear, int full);
