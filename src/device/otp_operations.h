// The five device operations on the chip's OTP memory.
#pragma once

void blank_test();
void write_otp();
void read_otp();
void scan_otp(bool compare);
void otp_checksum();
