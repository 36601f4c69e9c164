// libFuzzer target: any terminal bytes, split across reads anywhere, decode to well-formed
// DOS key codes, and the same ones however the bytes were split.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/key_decoder.h"

namespace {

// Every code sequence must be plain characters 1..255 or 0 followed by a scan code.
void check_well_formed(const std::vector<int>& codes) {
    for (size_t i = 0; i < codes.size(); ++i) {
        const int c = codes[i];
        if (c < 0 || c > 255) std::abort();
        if (c == 0) {
            if (++i >= codes.size()) std::abort();
            if (codes[i] <= 0 || codes[i] > 255) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks where the reads are split.
    const uint8_t split_seed = data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;

    KeyDecoder whole;
    std::vector<int> at_once;
    key_decoder_feed(whole, bytes, len, at_once);
    key_decoder_pause(whole, at_once);
    check_well_formed(at_once);
    if (key_decoder_pending(whole)) std::abort();

    KeyDecoder split;
    std::vector<int> in_pieces;
    size_t pos = 0;
    unsigned step = split_seed | 1u;
    while (pos < len) {
        const size_t n = std::min<size_t>(len - pos, 1 + step % 5);
        key_decoder_feed(split, bytes + pos, n, in_pieces);
        pos += n;
        step = step * 33 + 7;
    }
    key_decoder_pause(split, in_pieces);
    if (in_pieces != at_once) std::abort();
    return 0;
}
