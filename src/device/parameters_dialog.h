// The parameters dialog: port, chip, topmark and the OTP zone.
#pragma once
#include <cstdint>

extern uint16_t param_field;  // the selected field: 1 port, 2 chip, 3 topmark, 4 lower, 5 upper

void run_parameters_dialog();

// The dialog's rules, for every front end that sets the same parameters.
struct Settings;
// A new chip: its memory_top, topmark STANDARD and the whole chip as the zone.
void select_chip(Settings& s, uint16_t chip);
int topmark_count(int chip);
// The topmark's name as the dialog shows it (9 characters, blank-padded).
const char* topmark_name(int chip, int topmark);
// A zone bound the dialog takes: inside the chip's memory.
bool zone_bound_valid(const Settings& s, uint16_t bound);
constexpr const char* BAD_ADDRESS_MESSAGE = "Некорректно Указан Адрес";
// Leaving the dialog: the option bits the chip and topmark do not offer are cleared.
void reduce_options(Settings& s);
// One field line at column 2, row field + 1 of the dialog, in the given colours.
void draw_param_field(int field, int background, int foreground);
