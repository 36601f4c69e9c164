// Helpers for comparing the headless screen cell by cell.
#pragma once
#include <string>

#include "platform/console.h"

// Empty when both screens hold the same characters and attributes; otherwise the first
// differing cell, for the failure message.
std::string first_difference(const ScreenState& a, const ScreenState& b);
// Fills the whole screen with a pattern of characters and attributes that no routine
// would draw by itself, so a restore that misses a cell shows.
void fill_screen_with_pattern();
