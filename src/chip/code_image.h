// The size of a code image as every face holds one: chip address a is byte a.
#pragma once

constexpr int CODE_BUFFER_SIZE = 4096;
// When the memory for an image cannot be had (the full screen's text; the other faces say
// it in their own words).
constexpr const char* NO_MEMORY_MESSAGE = "Недостаточно Памяти в Области MS DOS 640K";
