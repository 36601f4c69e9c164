// The side panel: option marks, the two checksums of the OTP zone, the load-file label.
#pragma once
#include <cstdint>

constexpr int LOAD_FILE_LABEL_LENGTH = 14;

extern uint16_t buffer_sum;
extern bool buffer_sum_valid;
extern uint16_t otp_sum;
extern bool otp_sum_valid;
extern char load_file_label[LOAD_FILE_LABEL_LENGTH + 1];  // code page 866

void draw_side_panel();
void buffer_checksum();
