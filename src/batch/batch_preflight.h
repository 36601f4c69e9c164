// What the batch mode checks before the first byte goes to a chip: everything that needs no
// chip. A failure here touches none.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_args.h"

struct Preflight {
    int code = 0;         // 0, or the exit code of the first check that failed
    std::string message;  // what failed, for a "torvek: " line
    // Per operation, the image of its --write or --verify file (empty for the others).
    std::vector<std::vector<uint8_t>> images;
    // Per operation, for a --verify of the file an earlier --read of the run writes: that
    // read's index (its image is what the read got, the chip read twice); else -1.
    std::vector<int> read_source;
    // " fw=NAME fw_sum=XXXX" for the log: the first --write file (else --verify file) and
    // the sum of its image over the zone, without the serial number.
    std::string firmware_fields;
    // The same file and sum for the start event; empty and none without such a file.
    std::string firmware_file;
    std::optional<uint16_t> firmware_sum;
    // " project=NAME project_sum=XXXXXXXX series=S" for the log, with --project.
    std::string project_fields;
};

// Runs every check over the job; `settings` must already be the job's.
Preflight batch_preflight(const BatchJob& job);

// The 16-bit additive sum of image[lower..upper].
uint16_t image_sum(const std::vector<uint8_t>& image, uint16_t lower, uint16_t upper);
