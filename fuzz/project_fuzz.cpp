// libFuzzer target: any bytes as a --project file; what is accepted holds known keys once
// each, with the three a project must fix, and reads back the same written out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/batch_project.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ProjectEntry> entries;
    std::string why;
    if (!parse_project_text(text, entries, why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    int required = 0;
    std::string again;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ProjectEntry& e = entries[i];
        bool known = false;
        for (size_t k = 0; k < PROJECT_KEY_COUNT; ++k) known = known || e.key == PROJECT_KEYS[k];
        if (!known || e.value.empty() || e.value.find('\n') != std::string::npos || e.line < 1) std::abort();
        for (const char end : {e.value.front(), e.value.back()})
            if (end == ' ' || end == '\t' || end == '\r') std::abort();
        for (size_t j = 0; j < i; ++j)
            if (entries[j].key == e.key) std::abort();
        required += e.key == "firmware" || e.key == "fw_sum" || e.key == "chip";
        again += e.key + " = " + e.value + "\n";
    }
    if (required != 3) std::abort();
    std::vector<ProjectEntry> read_again;
    if (!parse_project_text(again, read_again, why) || read_again.size() != entries.size()) std::abort();
    for (size_t i = 0; i < entries.size(); ++i)
        if (read_again[i].key != entries[i].key || read_again[i].value != entries[i].value) std::abort();
    return 0;
}
