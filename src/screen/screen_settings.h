// The full screen's settings: the one record every window shows and sets, loaded from
// TORVEK.CFG at start and saved there at exit.
#pragma once
#include "chip/settings.h"

extern Settings settings;

// Reads TORVEK.CFG (or keeps the defaults); true when the file was read.
bool load_settings();
// Writes TORVEK.CFG, unless a TORVEK.CFG was there and could not be read.
void save_settings();
