// A production line's project file (--project FILE): the firmware with its sum, the chip
// and everything else that decides what is burnt, in "key = value" lines, so an operator
// runs `torvek --project line3.tvp --port ... --repeat` and cannot change it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Longer than any project needs; a bigger file is refused rather than read whole.
constexpr size_t PROJECT_SIZE_LIMIT = 16 * 1024;

struct ProjectEntry {
    std::string key;
    std::string value;
    int line = 0;
};

// The keys a project may give, in the order --help and the manual list them.
extern const char* const PROJECT_KEYS[];
extern const size_t PROJECT_KEY_COUNT;

// Reads the lines of a project: "key = value" (spaces, tabs or CRs around either), blank
// lines and lines starting with "#" skipped. An unknown key, a key given twice,
// an empty value, a line without "=" or one of firmware, fw_sum and chip missing: false,
// with "LINE: what" (or "what" for a missing key).
bool parse_project_text(const std::string& text, std::vector<ProjectEntry>& entries, std::string& why);

// The CRC-32 of zlib, gzip and PNG (reflected polynomial EDB88320, FFFFFFFF in and out),
// the project's own checksum in the log.
uint32_t project_crc32(const std::string& bytes);

// A project's FILE: as it stands when absolute, else relative to the project's own folder.
std::string project_relative(const std::string& project, const std::string& file);

// Reads the project file for the batch mode: false with the reason. The test seam of
// parse_batch_args takes any function of this shape.
using ProjectLoader = std::function<bool(const std::string& path, std::string& text, std::string& why)>;
bool read_project_file(const std::string& path, std::string& text, std::string& why);
