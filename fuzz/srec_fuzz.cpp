// libFuzzer target for the S-record reader: whatever the bytes, nothing is written outside
// 0..memory_top, a fault names a line of the file, and what reads back in full writes
// out and reads again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chip/srec.h"

namespace {
constexpr size_t CODE_BUFFER_SIZE = 4096;
constexpr uint8_t SENTINEL = 0xA5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t memory_top = (511u << (data[0] % 3)) | 0x0F;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size -= 1;

    // Exactly the buffer's size on the heap, so AddressSanitizer sees any write past it.
    std::vector<uint8_t> buffer(CODE_BUFFER_SIZE, SENTINEL);
    const SrecResult result = srec_read(text, size, buffer.data(), memory_top);
    for (size_t a = size_t(memory_top) + 1; a < CODE_BUFFER_SIZE; ++a)
        if (buffer[a] != SENTINEL) std::abort();
    if (result.error == SrecError::none) {
        static char out[SREC_FILE_MAX];
        const uint16_t format = uint16_t(FORMAT_SREC_S19 + data[0] % 3);
        const size_t n = srec_format(format, 0, memory_top, buffer.data(), out);
        std::vector<uint8_t> again(CODE_BUFFER_SIZE, SENTINEL);
        if (srec_read(out, n, again.data(), memory_top).error != SrecError::none) std::abort();
        if (std::memcmp(again.data(), buffer.data(), memory_top + 1) != 0) std::abort();
    } else if (result.line < 1 && size > 0) {
        std::abort();
    }
    return 0;
}
