// libFuzzer target for the code-file reader: whatever the bytes, nothing is written
// outside 0..memory_top of the code buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chip/hex_reader.h"

namespace {
constexpr size_t CODE_BUFFER_SIZE = 4096;
constexpr uint8_t SENTINEL = 0xA5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // The first bytes choose the chip, the format, a read failure at the end and the
    // binary start address; the rest is the file.
    const uint8_t control = data[0];
    const uint16_t memory_top = uint16_t((511u << (control % 3)) | 0x0F);
    const uint16_t format = (control >> 2) & 1 ? FORMAT_BINARY : FORMAT_INTEL_HEX;
    const bool read_failed = (control >> 3) & 1;
    const uint32_t start = ((uint32_t(data[1]) << 8) | data[2]) % (memory_top + 1u);
    data += 3;
    size -= 3;

    // Exactly the buffer's size on the heap, so AddressSanitizer sees any write past it.
    std::vector<uint8_t> buffer(CODE_BUFFER_SIZE, SENTINEL);
    // Bit 4: the strict load, whose coverage must stay inside the memory too.
    std::vector<uint8_t> covered(CODE_BUFFER_SIZE, 0);
    static CodeLoad load;
    const bool strict = (control >> 4) & 1;
    LoadStatus status;
    if ((control >> 5) & 1) {
        // Bit 5: the batch mode's streamed read with a small byte limit, in any format
        // (bits 6-7 pick S-records), which must never take more than the limit.
        const uint16_t streamed = (control >> 6) ? uint16_t(FORMAT_SREC_S19 + (control >> 6) - 1) : format;
        code_load_begin(load, buffer.data(), memory_top, streamed, start);
        load.strict = strict;
        load.covered = covered.data();
        load.byte_limit = 256;
        size_t taken = 0;
        while (taken < size && code_load_byte(load, data[taken])) ++taken;
        status = code_load_finish(load, read_failed);
        if (taken > load.byte_limit) std::abort();
    } else {
        status = strict ? load_code_bytes_strict(load, data, size, buffer.data(), covered.data(), memory_top, format, start)
                        : load_code_bytes(data, size, read_failed, buffer.data(), memory_top, format, start);
    }
    for (size_t a = size_t(memory_top) + 1; a < CODE_BUFFER_SIZE; ++a)
        if (covered[a]) std::abort();
    if (status != LOAD_OK && status != LOAD_READ_ERROR && status != LOAD_BAD_FORMAT && status != LOAD_OUT_OF_MEMORY)
        std::abort();
    for (size_t a = size_t(memory_top) + 1; a < CODE_BUFFER_SIZE; ++a)
        if (buffer[a] != SENTINEL) std::abort();
    if (read_failed && !strict && status == LOAD_OK) std::abort();
    return 0;
}
