#include "screen/checksums.h"
#include "test_hooks.h"

#include <cstring>

uint16_t buffer_sum = 0;
bool buffer_sum_valid = false;
uint16_t otp_sum = 0;
bool otp_sum_valid = false;
char load_file_label[LOAD_FILE_LABEL_LENGTH + 1] = "############# ";

uint16_t zone_sum(const uint8_t* bytes, uint16_t lower, uint16_t upper) {
    uint16_t sum = 0;
    for (uint32_t a = lower; a <= upper; ++a) sum = uint16_t(sum + bytes[a]);
    return sum;
}

void checksums_reset_for_tests() {
    buffer_sum = 0;
    buffer_sum_valid = false;
    otp_sum = 0;
    otp_sum_valid = false;
    std::strcpy(load_file_label, "############# ");
}
