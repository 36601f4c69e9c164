// What the side panel shows besides the settings: the two checksums of the OTP zone and
// the load file's label. Set by the device operations, the loader and the buffer's editors.
#pragma once
#include <cstdint>

constexpr int LOAD_FILE_LABEL_LENGTH = 14;

extern uint16_t buffer_sum;
extern bool buffer_sum_valid;
extern uint16_t otp_sum;
extern bool otp_sum_valid;
extern char load_file_label[LOAD_FILE_LABEL_LENGTH + 1];  // code page 866

// The sum of the bytes lower..upper, 16 bits wrapping.
uint16_t zone_sum(const uint8_t* bytes, uint16_t lower, uint16_t upper);
