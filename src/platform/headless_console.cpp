#include "platform/headless_console.h"

#include <deque>

#include "platform/cp866.h"

namespace {

class HeadlessBackend : public ConsoleBackend {
public:
    void present(const ScreenState&) override { ++presents; }
    int read_code() override {
        if (codes.empty()) throw HeadlessKeysExhausted();
        int c = codes.front();
        codes.pop_front();
        return c;
    }
    bool code_waiting() override { return !codes.empty(); }
    void bell() override { ++bells; }

    std::deque<int> codes;
    int bells = 0;
    int presents = 0;
};

HeadlessBackend* headless() { return dynamic_cast<HeadlessBackend*>(console_backend()); }

}  // namespace

void headless_start() {
    console_set_backend(std::make_unique<HeadlessBackend>());
    console_reset();
}

void headless_push_code(int code) { headless()->codes.push_back(code); }
void headless_push_codes(std::initializer_list<int> codes) {
    for (int c : codes) headless_push_code(c);
}
void headless_push_extended(int scan_code) { headless_push_codes({0, scan_code}); }
void headless_push_text(const std::string& utf8_text) {
    for (char c : cp866_from_utf8(utf8_text)) headless_push_code(uint8_t(c));
}
int headless_pending_codes() { return int(headless()->codes.size()); }
int headless_bell_count() { return headless()->bells; }
int headless_present_count() { return headless()->presents; }

uint8_t headless_char(int x, int y) { return console_screen().cells[y - 1][x - 1].ch; }
uint8_t headless_attr(int x, int y) { return console_screen().cells[y - 1][x - 1].attr; }

std::string headless_text(int x, int y, int len) {
    // Every cell as the glyph the terminal shows, control codes included.
    std::string out;
    for (int i = 0; i < len && x + i <= SCREEN_COLS; ++i) append_utf8(out, cp866_to_unicode(headless_char(x + i, y)));
    return out;
}
