// The five device operations as the full screen runs them: on settings, CodeBuffer and the
// port the parameters name, shown on the screen; the outcome goes to the mode indicator
// and the side panel's checksums.
#pragma once
#include <cstdint>

#include "engine/otp_engine.h"

// The screen's words for the engine's failures (DeviceFault): no contact (a Latin "c"), no
// zone, a byte that differs (address, buffer byte, chip byte), a cell not blank (address,
// chip byte).
constexpr const char* NO_CONTACT_MESSAGE = "Нет Взаимодействия c Устройством";
constexpr const char* NO_ZONE_MESSAGE = "Не Определена Зона OTP";
constexpr const char* MISMATCH_MESSAGE = "Адрес: %04X Буфер: %02X OTP-память: %02X";
constexpr const char* NOT_BLANK_MESSAGE = "Адрес: %04X OTP-память: %02X";

extern int port_number;  // Settings port + 1, set by every connection

void blank_test();
void write_otp();
void read_otp();
void scan_otp(bool compare);
void otp_checksum();
// The operation of an operations-menu item, ITEM_BLANK_TEST to ITEM_OTP_CRC (the buffer's
// checksum among them), for the menu and for F5 to F10; any other item does nothing.
void run_device_item(int item);

// How the last of them ended (otp_outcome.connected: the handshake succeeded).
extern OtpOutcome otp_outcome;

// The full screen's face: the mode indicator, the progress bar, the side panel, and a
// message box after discarding typed-ahead keys.
extern const DeviceFace FULL_SCREEN_FACE;
