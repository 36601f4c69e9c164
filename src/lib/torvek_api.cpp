// The library's face of the engine: the torvek_* calls of include/torvek/torvek.h over
// run_otp, with a face that shows nothing, counts the progress for the caller's callback
// and stops when torvek_cancel has asked. Every handle owns its line, its image and its
// outcome; nothing here is global.
#include "torvek/torvek.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "chip/chip_rules.h"
#include "chip/code_image.h"
#include "chip/file_texts.h"
#include "chip/names.h"
#include "engine/device_protocol.h"
#include "engine/otp_engine.h"
#include "chip/file_reader.h"
#include "chip/hex_reader.h"
#include "chip/srec.h"
#include "platform/serial_port.h"

static_assert(TORVEK_OPTION_EPROM_TEST_DSB == option_bit[0] && TORVEK_OPTION_RC_OSCILLATOR == option_bit[1] &&
                  TORVEK_OPTION_EPROM_PROTECT == option_bit[2] && TORVEK_OPTION_AUTO_LATCH_DSB == option_bit[3] &&
                  TORVEK_OPTION_LOW_EMI == option_bit[4] && TORVEK_OPTION_WDT_ENABLE == option_bit[5],
              "the header's option bits are the chip's");
static_assert(TORVEK_MAX_MEMORY == chip_memory_size(CHIP_COUNT - 1), "the largest chip");
// A cancel comes from a signal handler too: the flag must be a plain atomic store.
static_assert(std::atomic<bool>::is_always_lock_free, "torvek_cancel is async-signal-safe");

struct torvek {
    ComLine line;
    int chip = 0;
    int topmark = 0;
    uint16_t memory_top = 0;
    uint16_t lower = 0, upper = 0;
    uint16_t options = 0;
    torvek_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    std::atomic<bool> cancel{false};

    // The last run.
    OtpRun run = OtpRun::blank;
    OtpOutcome outcome;
    bool differs = false;
    unsigned mismatch_address = 0, mismatch_expected = 0, mismatch_actual = 0;
    char message[512] = "";
    uint8_t image[CODE_BUFFER_SIZE];

    torvek(int number, std::string path) : line(number, std::move(path)) { std::memset(image, 0xFF, sizeof image); }
};

namespace {

// E02, Z86E02 ... in any case; -1 for none.
int chip_named(const char* name) {
    for (int chip = 0; chip < CHIP_COUNT; ++chip) {
        const char* full = chip_name(chip);  // "Z86E02"
        if (same_name_any_case(name, full) || same_name_any_case(name, full + 3)) return chip;
    }
    return -1;
}

// The topmark's name without the blanks the dialog pads it with.
bool topmark_is(int chip, int topmark, const char* name) {
    const char* padded = topmark_name(chip, topmark);
    if (!padded) return false;
    std::string word(padded);
    word.erase(0, word.find_first_not_of(' '));
    word.erase(word.find_last_not_of(' ') + 1);
    return same_name_any_case(name, word);
}

// The face: nothing shown; progress counted over the zone; stop on torvek_cancel.
void quiet_mode(void*, DeviceMode) {}
void quiet_begin(void*) {}
void quiet_sum(void*, ZoneSum) {}
void quiet_end(void*) {}

void count_progress(void* context, uint16_t address) {
    torvek& t = *static_cast<torvek*>(context);
    // Past the chip's top the engine says the run is over (after a loss too): every byte
    // has had its own call by then.
    if (!t.progress || address > t.memory_top) return;
    t.progress(t.progress_user, unsigned(address) - t.lower + 1, unsigned(t.upper) - t.lower + 1);
}

void quiet_failure(void*, const DeviceFault&) {}

bool cancel_asked(void* context) { return static_cast<torvek*>(context)->cancel.load(std::memory_order_relaxed); }

DeviceFace face_of(torvek& t) {
    return DeviceFace{
        .context = &t,
        .mode_changed = quiet_mode,
        .run_begins = quiet_begin,
        .sum_given_up = quiet_sum,
        .progress = count_progress,
        .failure = quiet_failure,
        .run_ends = quiet_end,
        .stop_requested = cancel_asked,
        .idle = nullptr,  // the caller's thread: nothing to draw while the line waits
    };
}

void say(torvek& t, const char* format, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
    std::snprintf(t.message, sizeof t.message, format, a, b, c);
}

// The run's outcome as a return code, with the message and the mismatch's fields.
int code_of(torvek& t) {
    const OtpOutcome& o = t.outcome;
    const unsigned at = o.reached;
    switch (o.result) {
    case OTP_PASSED: t.message[0] = 0; return TORVEK_OK;
    case OTP_NO_ZONE: say(t, "no zone"); return TORVEK_E_BAD_ARGUMENT;
    case OTP_BAD_ARGUMENT: say(t, "the image does not reach the zone's end"); return TORVEK_E_BAD_ARGUMENT;
    case OTP_NO_CONTACT: {
        int error_number = 0;
        const char* why = line_open_failure(t.line, &error_number);
        if (*why) {
            std::snprintf(t.message, sizeof t.message, "%s: %s", line_path(t.line), why);
            return TORVEK_E_PORT;
        }
        std::snprintf(t.message, sizeof t.message, "no contact with the programmer on %s", line_path(t.line));
        return TORVEK_E_NO_CONTACT;
    }
    case OTP_CONTACT_LOST: say(t, "the programmer stopped answering at %04X", at); return TORVEK_E_NO_CONTACT;
    case OTP_OPTIONS_FAILED: say(t, "the option bits were not confirmed"); return TORVEK_E_OPTION_FAILED;
    case OTP_STOPPED: say(t, "cancelled at %04X", at); return TORVEK_E_CANCELLED;
    case OTP_MISMATCH:
        t.differs = true;
        t.mismatch_address = at;
        t.mismatch_expected = o.buffer_byte;
        t.mismatch_actual = o.chip_byte;
        if (t.run == OtpRun::blank || o.not_blank) {
            say(t, "not blank at %04X: the chip has %02X", at, o.chip_byte);
            return TORVEK_E_NOT_BLANK;
        }
        say(t, "mismatch at %04X: expected %02X, the chip has %02X", at, t.mismatch_expected, o.chip_byte);
        return TORVEK_E_MISMATCH;
    }
    return TORVEK_E_NO_CONTACT;
}

int run(torvek& t, OtpRun kind) {
    t.run = kind;
    t.differs = false;
    const OtpJob job{
        .run = kind,
        .zone_lower = t.lower,
        .zone_upper = t.upper,
        .memory_top = t.memory_top,
        .options = t.options,
        .image = t.image,
        .image_size = uint32_t(sizeof t.image),
        .transport = serial_line_transport(t.line),
    };
    t.outcome = run_otp(job, face_of(t));
    // A cancel asks for the run under way; the next one starts afresh.
    t.cancel.store(false, std::memory_order_relaxed);
    return code_of(t);
}

// A buffer must hold the zone, indexed by chip address.
bool reaches_zone(torvek& t, const void* buffer, size_t len) {
    if (buffer && len >= size_t(t.upper) + 1) return true;
    say(t, buffer ? "the buffer of %u bytes does not reach the zone's upper address %04X" : "no buffer", unsigned(len),
        t.upper);
    return false;
}

void copy_why(char* why, size_t why_len, const std::string& text) {
    if (!why || why_len == 0) return;
    const size_t n = std::min(text.size(), why_len - 1);
    std::memcpy(why, text.data(), n);
    why[n] = 0;
}

// .hex Intel HEX, the S-record names as the batch mode knows them, anything else binary.
uint16_t format_by_extension(const std::string& path) {
    if (same_name_any_case(file_extension(path), ".hex")) return FORMAT_INTEL_HEX;
    const uint16_t by_name = code_file_format_by_name(path);
    return is_srec_format(by_name) ? by_name : FORMAT_BINARY;
}

}  // namespace

extern "C" {

int torvek_open(const char* port, const char* chip, torvek** out) {
    if (!out) return TORVEK_E_BAD_ARGUMENT;
    *out = nullptr;
    if (!port || !*port || !chip) return TORVEK_E_BAD_ARGUMENT;
    const int type = chip_named(chip);
    if (type < 0) return TORVEK_E_BAD_ARGUMENT;
    // COM1 and COM2 are the program's: $TORVEK_COMn, else ttyS0 and ttyS1.
    const int com = com_port_number(port);
    torvek* t = new (std::nothrow) torvek(com ? com : 3, com ? std::string() : std::string(port));
    if (!t) return TORVEK_E_PORT;  // no memory for the line: the port cannot be taken
    t->chip = type;
    t->memory_top = chip_memory_top(uint16_t(type));
    t->upper = t->memory_top;
    // Held from here to torvek_close: the open takes the port (flock, TIOCEXCL) and the
    // close leaves it open and locked for the operations.
    line_hold(t->line, true);
    line_open(t->line, LINE_BAUD, LINE_PARITY, LINE_DATA_BITS, LINE_STOP_BITS);
    const bool opened = t->line.error == COM_OK;
    line_close(t->line);
    if (!opened) {
        line_hold(t->line, false);
        delete t;
        return TORVEK_E_PORT;
    }
    *out = t;
    return TORVEK_OK;
}

void torvek_close(torvek* t) {
    if (!t) return;
    line_hold(t->line, false);
    delete t;
}

int torvek_set_zone(torvek* t, unsigned lower, unsigned upper) {
    if (!t) return TORVEK_E_BAD_ARGUMENT;
    if (lower > upper || upper > t->memory_top) {
        say(*t, "the zone %04X-%04X is not inside the chip (0000-%04X)", lower, upper, t->memory_top);
        return TORVEK_E_BAD_ARGUMENT;
    }
    t->lower = uint16_t(lower);
    t->upper = uint16_t(upper);
    return TORVEK_OK;
}

int torvek_get_zone(const torvek* t, unsigned* lower, unsigned* upper, unsigned* memory_top) {
    if (!t) return TORVEK_E_BAD_ARGUMENT;
    if (lower) *lower = t->lower;
    if (upper) *upper = t->upper;
    if (memory_top) *memory_top = t->memory_top;
    return TORVEK_OK;
}

int torvek_set_options(torvek* t, const char* topmark, unsigned bits) {
    if (!t) return TORVEK_E_BAD_ARGUMENT;
    int mark = topmark ? -1 : 0;
    for (int m = 0; topmark && m < topmark_count(t->chip); ++m)
        if (topmark_is(t->chip, m, topmark)) mark = m;
    if (mark < 0) {
        std::snprintf(t->message, sizeof t->message, "the %s has no topmark %s", chip_name(t->chip), topmark);
        return TORVEK_E_BAD_ARGUMENT;
    }
    const unsigned offered = options_offered(t->chip, mark);
    if (bits & ~offered) {
        say(*t, "option bits %02X are not offered (only %02X)", bits, offered);
        return TORVEK_E_BAD_ARGUMENT;
    }
    t->topmark = mark;
    t->options = uint16_t(bits);
    return TORVEK_OK;
}

void torvek_set_progress(torvek* t, torvek_progress_fn cb, void* user) {
    if (!t) return;
    t->progress = cb;
    t->progress_user = user;
}

void torvek_cancel(torvek* t) {
    if (t) t->cancel.store(true, std::memory_order_relaxed);
}

int torvek_blank(torvek* t) { return t ? run(*t, OtpRun::blank) : TORVEK_E_BAD_ARGUMENT; }

int torvek_read(torvek* t, unsigned char* buf, size_t len) {
    if (!t) return TORVEK_E_BAD_ARGUMENT;
    if (!reaches_zone(*t, buf, len)) return TORVEK_E_BAD_ARGUMENT;
    const int code = run(*t, OtpRun::read);
    // What came before a failure is the chip's too; the rest of the zone is left as it was.
    const unsigned end = std::min<unsigned>(t->outcome.reached, unsigned(t->upper) + 1);
    if (end > t->lower) std::memcpy(buf + t->lower, t->image + t->lower, end - t->lower);
    return code;
}

int torvek_write(torvek* t, const unsigned char* image, size_t len) {
    if (!t) return TORVEK_E_BAD_ARGUMENT;
    if (!reaches_zone(*t, image, len)) return TORVEK_E_BAD_ARGUMENT;
    std::memcpy(t->image + t->lower, image + t->lower, size_t(t->upper) - t->lower + 1);
    return run(*t, OtpRun::write);
}

int torvek_verify(torvek* t, const unsigned char* image, size_t len) {
    if (!t) return TORVEK_E_BAD_ARGUMENT;
    if (!reaches_zone(*t, image, len)) return TORVEK_E_BAD_ARGUMENT;
    std::memcpy(t->image + t->lower, image + t->lower, size_t(t->upper) - t->lower + 1);
    return run(*t, OtpRun::compare);
}

int torvek_checksum(torvek* t, unsigned* sum) {
    if (!t) return TORVEK_E_BAD_ARGUMENT;
    if (!sum) {
        say(*t, "no place for the sum");
        return TORVEK_E_BAD_ARGUMENT;
    }
    const int code = run(*t, OtpRun::checksum);
    if (code == TORVEK_OK) *sum = t->outcome.otp_sum.value;
    return code;
}

unsigned torvek_last_address(const torvek* t) { return t ? t->outcome.reached : 0; }

int torvek_last_mismatch(const torvek* t, unsigned* address, unsigned* expected, unsigned* actual) {
    if (!t || !t->differs) return 0;
    if (address) *address = t->mismatch_address;
    if (expected) *expected = t->mismatch_expected;
    if (actual) *actual = t->mismatch_actual;
    return 1;
}

const char* torvek_last_message(const torvek* t) { return t ? t->message : ""; }

const char* torvek_strerror(int code) {
    switch (code) {
    case TORVEK_OK: return "success";
    case TORVEK_E_NOT_BLANK: return "the chip is not blank";
    case TORVEK_E_MISMATCH: return "the chip differs from the image";
    case TORVEK_E_NO_CONTACT: return "no contact with the programmer";
    case TORVEK_E_OPTION_FAILED: return "the option bits were not confirmed";
    case TORVEK_E_CANCELLED: return "cancelled";
    case TORVEK_E_BAD_ARGUMENT: return "bad argument";
    case TORVEK_E_PORT: return "the port cannot be opened";
    case TORVEK_E_FILE: return "the file cannot be read";
    }
    return "unknown error";
}

int torvek_load_file(const char* path, unsigned char* image, size_t len, char* why, size_t why_len) {
    copy_why(why, why_len, "");
    if (!path || !*path || !image || len == 0) {
        copy_why(why, why_len, "bad argument");
        return TORVEK_E_BAD_ARGUMENT;
    }
    // "-" is a file here, not standard input.
    const std::string file = std::strcmp(path, "-") == 0 ? std::string("./-") : std::string(path);
    const size_t size = std::min(len, size_t(CODE_BUFFER_SIZE));
    std::vector<uint8_t> bytes(size, 0xFF), covered(size, 0);
    std::string message;
    int line = 0;
    if (!read_code_file_noting(file.c_str(), bytes.data(), uint16_t(size - 1), format_by_extension(file), 0, true,
                               covered.data(), message, line)) {
        copy_why(why, why_len, std::string(path) + (line ? ":" + std::to_string(line) : "") + ": " + operator_text(message));
        return TORVEK_E_FILE;
    }
    if (std::find(covered.begin(), covered.end(), 1) == covered.end()) {
        copy_why(why, why_len, std::string(path) + ": the file sets no byte");
        return TORVEK_E_FILE;
    }
    std::memset(image, 0xFF, len);
    std::memcpy(image, bytes.data(), size);
    return TORVEK_OK;
}

}  // extern "C"
