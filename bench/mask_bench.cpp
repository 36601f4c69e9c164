// Cost of the DOS mask match and of the directory search with a mask that used to take
// exponential time: "*A*A*A*A*A*A*A*B.*" against names that are long runs of "a".
//
//   build/mask_bench
//
// Prints the time of one match per name length, and of one search over a directory of
// 100 such names (the chooser's whole list).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos_files.h"

namespace {

constexpr const char* MASK = "*A*A*A*A*A*A*A*B.*";

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    volatile bool sink = false;
    for (size_t n : {8u, 60u, 255u, 4000u}) {
        const std::string name = std::string(n, 'a') + ".HEX";
        const int rounds = n > 1000 ? 100 : 10000;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) sink = sink ^ dos_mask_matches(MASK, name.c_str());
        std::printf("match, name of %4zu characters: %10.3f us\n", n, seconds_since(t0) / rounds * 1e6);
    }

    std::string tmpl = (std::filesystem::temp_directory_path() / "torvek-mask-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    for (int i = 0; i < 100; ++i)
        std::ofstream(dir / (std::string(200, 'a') + std::to_string(i) + ".HEX")) << "x";
    static char names[100][64];
    const std::string mask = dir.string() + "/" + MASK;
    const auto t0 = std::chrono::steady_clock::now();
    const int found = dos_find_files(mask.c_str(), &names[0][0], 64, 100);
    std::printf("search of 100 names of 200+ characters: %.3f ms (%d found)\n", seconds_since(t0) * 1e3, found);
    std::filesystem::remove_all(dir);
    return 0;
}
