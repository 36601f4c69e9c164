#include "support/message_console.h"

#include <deque>
#include <memory>

#include "platform/console.h"
#include "platform/cp866.h"
#include "platform/headless_console.h"

namespace {

constexpr int TITLE_ROW = 10, MESSAGE_ROW = 11;
constexpr uint8_t BOX_TEXT_ATTR = 0x4F;  // white on red
constexpr uint8_t TITLE_ATTR = 0x4E;     // yellow on red
constexpr uint8_t FRAME_VERTICAL = 0xBA;
constexpr int MESSAGE_BOX_KEY = 27;

class MessageBackend : public ConsoleBackend {
public:
    void present(const ScreenState&) override {}
    int read_code() override {
        if (message_box_up()) {
            log.push_back(message_text());
            return MESSAGE_BOX_KEY;
        }
        if (codes.empty()) throw HeadlessKeysExhausted();
        int c = codes.front();
        codes.pop_front();
        return c;
    }
    bool code_waiting() override { return !codes.empty(); }
    void bell() override {}

    bool message_box_up() const {
        const ScreenState& s = console_screen();
        std::string title;
        for (int x = 37; x <= 42; ++x) {
            if (s.cells[TITLE_ROW - 1][x - 1].attr != TITLE_ATTR) return false;
            title += char(s.cells[TITLE_ROW - 1][x - 1].ch);
        }
        return utf8_from_cp866(title) == "ОШИБКА";
    }
    std::string message_text() const {
        const ScreenState& s = console_screen();
        std::string text;
        for (int x = 1; x <= SCREEN_COLS; ++x) {
            const ScreenCell& c = s.cells[MESSAGE_ROW - 1][x - 1];
            if (c.attr == BOX_TEXT_ATTR && c.ch != FRAME_VERTICAL) text += char(c.ch);
        }
        const size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
        return a == std::string::npos ? std::string() : utf8_from_cp866(text.substr(a, b - a + 1));
    }

    std::deque<int> codes;
    std::vector<std::string> log;
};

MessageBackend* backend() { return dynamic_cast<MessageBackend*>(console_backend()); }

}  // namespace

void message_console_start() {
    console_set_backend(std::make_unique<MessageBackend>());
    console_reset();
}

void message_push_keys(std::initializer_list<int> codes) {
    for (int c : codes) backend()->codes.push_back(c);
}
void message_push_extended(int scan_code) { message_push_keys({0, scan_code}); }
void message_push_text(const std::string& utf8_text) {
    for (char c : cp866_from_utf8(utf8_text)) backend()->codes.push_back(uint8_t(c));
}
int message_pending_keys() { return int(backend()->codes.size()); }
const std::vector<std::string>& message_log() { return backend()->log; }
