/*
 * Turns a project's text into checked key and value entries, with helpers to read the file up to a
 * size limit, checksum its bytes and resolve paths named in it. The parser goes line by line and
 * stops at the first fault, leaving the reason in why; required keys are looked for only once
 * every line has passed. Values stay plain text here, without a check of their form.
 */
#include "batch/batch_project.h"

#include "platform/file_io.h"
#include "platform/messages.h"

// Both known_key and the key list in the error messages read this table, so an entry added here is
// accepted and listed at once.
const char* const PROJECT_KEYS[] = {
    "firmware", "fw_sum", "chip", "topmark", "options", "zone", "format", "base",
    "serial", "serial_file", "operations", "series",
};
const size_t PROJECT_KEY_COUNT = sizeof PROJECT_KEYS / sizeof PROJECT_KEYS[0];

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A string of blanks only gives an empty one: from runs up to to, and the second loop has nothing
// left.
std::string trimmed(const std::string& s) {
    size_t from = 0, to = s.size();
    while (from < to && blank(s[from])) ++from;
    while (to > from && blank(s[to - 1])) --to;
    return s.substr(from, to - from);
}

bool word_like(const std::string& key) {
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return key.size() <= 32;
}

bool known_key(const std::string& key) {
    for (size_t k = 0; k < PROJECT_KEY_COUNT; ++k)
        if (key == PROJECT_KEYS[k]) return true;
    return false;
}

std::string key_list() {
    std::string list;
    for (size_t k = 0; k < PROJECT_KEY_COUNT; ++k) list += std::string(k ? ", " : "") + PROJECT_KEYS[k];
    return list;
}

}  // namespace

// After a false return, entries may still hold the lines accepted before the fault.
bool parse_project_text(const std::string& text, std::vector<ProjectEntry>& entries, std::string& why) {
    entries.clear();
    int number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Without a final line feed, end is the text's size, so start passes it and the loop ends.
        start = end + 1;
        ++number;
        line = trimmed(line);  // a CR LF line's CR too
        if (line.empty() || line[0] == '#') continue;
        // Only the first "=" splits the line, so "options = a=b" gives the value "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            why = trf("%d: give KEY = VALUE", number);
            return false;
        }
        ProjectEntry e{trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)), number};
        if (!known_key(e.key)) {
            // A key is named back only when it is a plain word: the file's other bytes never
            // reach the terminal.
            why = word_like(e.key) ? trf("%d: unknown key '%s' (%s)", number, e.key.c_str(), key_list().c_str())
                                   : trf("%d: unknown key (%s)", number, key_list().c_str());
            return false;
        }
        for (const ProjectEntry& before : entries)
            if (before.key == e.key) {
                why = trf("%d: %s given again (first at line %d)", number, e.key.c_str(), before.line);
                return false;
            }
        if (e.value.empty()) {
            why = trf("%d: %s has no value", number, e.key.c_str());
            return false;
        }
        entries.push_back(e);
    }
    // What is burnt must be fixed: the firmware, the sum that proves it, and the chip.
    for (const char* needed : {"firmware", "fw_sum", "chip"}) {
        bool found = false;
        for (const ProjectEntry& e : entries) found = found || e.key == needed;
        if (!found) {
            why = trf("no %s = line: a project fixes firmware, fw_sum and chip", needed);
            return false;
        }
    }
    return true;
}

uint32_t project_crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        // The cast keeps a byte of 80h or more from being sign-extended into the upper 24 bits.
        crc ^= static_cast<unsigned char>(ch);
        // 0 - 1 wraps to FFFFFFFF and 0 - 0 stays 0, so the polynomial is applied only when the
        // bit shifted out is 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string project_relative(const std::string& project, const std::string& file) {
    if (file.empty() || file[0] == '/') return file;
    const size_t slash = project.rfind('/');
    // For "lines/a.tvp" and "fw.hex" this gives "lines/fw.hex".
    return slash == std::string::npos ? file : project.substr(0, slash + 1) + file;
}

bool read_project_file(const std::string& path, std::string& text, std::string& why) {
    // The project fixes what is burnt: one another user may have put in a folder open to
    // all is refused, as TORVEK.CFG is.
    std::string refused;
    // The one byte past the limit lets the size check below tell a file of exactly 16384 bytes,
    // which is accepted, from a longer one.
    switch (file_read_head(path.c_str(), PROJECT_SIZE_LIMIT + 1, text, &refused)) {
    case FILE_READ: break;
    case FILE_MISSING: why = tr("no such regular file"); return false;
    case FILE_UNREADABLE: why = refused.empty() ? tr("cannot be read") : refused; return false;
    }
    if (text.size() > PROJECT_SIZE_LIMIT) {
        why = trf("longer than %u bytes", unsigned(PROJECT_SIZE_LIMIT));
        return false;
    }
    return true;
}
