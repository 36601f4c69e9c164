// A C++ program built against the installed header and pkg-config file only:
// cxx_program PLAIN TIMED. PLAIN is a blank Z86E04, TIMED a Z86E08 paced as a 9600-baud line.
// Exits 1 after a failed check.
#include <torvek/torvek.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

int failures = 0;

// A failed check is printed and counted but does not stop the run, so later checks still execute
// and main turns the count into the exit code.
void check(bool ok, const char* what, int line) {
    if (ok) return;
    std::fprintf(stderr, "cxx_program.cpp:%d: check failed: %s\n", line, what);
    ++failures;
}
#define CHECK(cond) check((cond), #cond, __LINE__)

// Lets unique_ptr close the handle on every return path. unique_ptr does not call its deleter on a
// null pointer, so a failed open closes nothing.
struct Close {
    void operator()(torvek* t) const { torvek_close(t); }
};
using Programmer = std::unique_ptr<torvek, Close>;

Programmer open(const char* port, const char* chip) {
    torvek* t = nullptr;
    const int code = torvek_open(port, chip, &t);
    if (code != TORVEK_OK) std::fprintf(stderr, "torvek_open %s: %s\n", port, torvek_strerror(code));
    return Programmer(t);
}

void round_trip(const char* port) {
    Programmer p = open(port, "E04");
    CHECK(p != nullptr);
    if (!p) return;
    unsigned lower = 0, upper = 0;
    CHECK(torvek_get_zone(p.get(), &lower, &upper, nullptr) == TORVEK_OK && upper == 0x3FF);
    std::vector<unsigned char> image(upper + 1);
    // The cast keeps the low byte, so the pattern repeats every 256 bytes: address 0 holds A5h,
    // 5Ah holds FFh, A5h holds 00h.
    for (size_t a = 0; a < image.size(); ++a) image[a] = static_cast<unsigned char>(a ^ 0xA5);
    unsigned calls = 0;
    torvek_set_progress(
        p.get(), [](void* user, unsigned, unsigned) { ++*static_cast<unsigned*>(user); }, &calls);
    CHECK(torvek_blank(p.get()) == TORVEK_OK);
    CHECK(torvek_write(p.get(), image.data(), image.size()) == TORVEK_OK);
    CHECK(torvek_verify(p.get(), image.data(), image.size()) == TORVEK_OK);
    std::vector<unsigned char> back(image.size());
    CHECK(torvek_read(p.get(), back.data(), back.size()) == TORVEK_OK && back == image);
    unsigned sum = 0, expected = 0;
    // The sum wraps at 16 bits. With 1024 bytes each value occurs four times: 4 * 32640 = 1FE00h,
    // which leaves FE00h.
    for (unsigned char b : image) expected = (expected + b) & 0xFFFFu;
    CHECK(torvek_checksum(p.get(), &sum) == TORVEK_OK && sum == expected);
    // Blank, write, verify, read and checksum must each report once per byte: 5 * 1024 = 5120
    // calls.
    CHECK(calls == 5 * image.size());
}

// Another thread cancels a write under way.
void cancel_from_thread(const char* port) {
    Programmer p = open(port, "E08");
    CHECK(p != nullptr);
    if (!p) return;
    std::vector<unsigned char> image(TORVEK_MAX_MEMORY, 0x00);
    // Atomic because the progress callback stores it while the cancelling thread polls it.
    std::atomic<unsigned> done{0};
    torvek_set_progress(
        p.get(), [](void* user, unsigned d, unsigned) { static_cast<std::atomic<unsigned>*>(user)->store(d); }, &done);
    torvek* raw = p.get();
    std::thread canceller([raw, &done] {
        while (done.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        torvek_cancel(raw);
    });
    const int code = torvek_write(p.get(), image.data(), image.size());
    // Joined before p closes the handle, since the thread uses the raw pointer; destroying a
    // joinable std::thread would also end the program.
    canceller.join();
    CHECK(code == TORVEK_E_CANCELLED);
    const unsigned at = torvek_last_address(p.get());
    // The cancel goes out only once progress has reached 50, and an address below the end shows
    // the write stopped early.
    CHECK(at >= 50 && at < TORVEK_MAX_MEMORY);
    std::printf("cancelled from a thread at %04X\n", at);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: cxx_program PLAIN TIMED\n");
        return 2;
    }
    round_trip(argv[1]);
    cancel_from_thread(argv[2]);
    std::printf("%s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
