// The serial numbers a production run gives its chips: each the lowest number on the grid
// START, START+STEP, ... that no chip holds, no station has in flight and no lost run
// may have used. With a journal file the book survives the run: a number is recorded as
// issued (with the station and the host) before its chip is touched and as passed, burnt
// or failed after, so a run killed at any moment never leads to two chips with one number.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/journal_file.h"

constexpr uint32_t SERIAL_LIMIT = 0xFFFF;  // the numbers are 16 bits on the chip
constexpr uint32_t SERIAL_NONE = SERIAL_LIMIT + 1;

struct SerialCounter {
    uint32_t start = 0;
    uint32_t step = 1;
    std::set<uint32_t> used;       // in a chip: passed, or burnt into one that failed after
    std::set<uint32_t> unknown;    // issued, outcome never recorded: never given again
    std::set<uint32_t> in_flight;
};

// A number an earlier run issued and never settled, with where it went.
struct SerialLost {
    uint32_t number = 0;
    std::string port = "-";  // "-" in a journal from before lines named them
    std::string host = "-";
    bool operator==(const SerialLost&) const = default;
};

// What became of a chip's number.
enum class SerialFate {
    passed,  // the chip passed: the number is used
    burnt,   // the write put the number into the chip, which then failed: used all the same
    unused,  // the number never reached the chip: free for the next one
};

// A chip as the production record keeps it: what the log line says of it, in columns.
struct ChipRow {
    std::string port, port_resolved;  // as given, and the tty it leads to
    std::string fw, fw_sum;           // the --write file and its sum ("" for none)
    std::string chip, topmark, options, crc_otp;
    std::string result;               // the log's words: " write=passed verify=mismatch@0123"
    std::string reason;               // the first failure, "" when it passed
    std::optional<uint32_t> address;  // where a failed operation stopped
    std::string started, ended;       // UTC, ISO 8601
    std::string zone;                 // the zone programmed over, "0000-01FF"
};

// Where a book keeps its numbers when they outlive the run on more than one host (the
// serial database); the journal file is the book's own.
class SerialStore {
public:
    virtual ~SerialStore() = default;
    virtual uint32_t issue(std::string& why, const std::string& port) = 0;
    virtual bool settle(uint32_t number, SerialFate fate, const ChipRow* record) = 0;
    virtual bool exhausted() = 0;
    // Numbers of lost runs found since the last call, now unknown: the caller says them once.
    virtual std::vector<SerialLost> take_found() = 0;
    // The exit code the store has stopped the run with (0: none).
    virtual int fault() const = 0;
    // Allocations tried again after another one took the number first.
    virtual long retries() const { return 0; }
    virtual void close() = 0;
};

// The number the next chip gets, or SERIAL_NONE when the grid has run past 65535.
uint32_t serial_next(const SerialCounter& counter);

// Reads a journal's text into COUNTER (whose start and step seed a new, empty journal).
// Numbers issued without an outcome are added to `unknown` and to FOUND, for the caller to
// report once. A last line without its newline was cut by a crash and is ignored. A used
// number stays used whatever a later line says. False with the reason for a line that is
// not a journal line or a grid other than COUNTER's.
bool serial_journal_scan(const std::string& text, SerialCounter& counter, std::vector<SerialLost>& found,
                         std::string& why);

class SerialBook {
public:
    // Without a journal: numbers live as long as the run.
    SerialBook(uint32_t start, uint32_t step);
    ~SerialBook() { close(); }
    // Opens and reads the journal PATH (refused while another run holds it, or when it is
    // not a journal: then nothing is written to it). A torn last line is cut off. FOUND:
    // the numbers of lost runs, now recorded as unknown. False with the reason.
    bool open_journal(const char* path, std::vector<SerialLost>& found, std::string& why);
    // The next number for the station on PORT, now in flight and recorded as issued there;
    // SERIAL_NONE past 65535 or when the journal could not be written (then WHY says so).
    uint32_t issue(std::string& why, const std::string& port = "-");
    // What became of NUMBER (and of its chip, for a store that keeps the record); false
    // when it could not be recorded.
    bool settle(uint32_t number, SerialFate fate, const ChipRow* record = nullptr);
    // Keeps the numbers in STORE instead of a journal (the serial database).
    void use_store(std::unique_ptr<SerialStore> store) { store_ = std::move(store); }
    std::vector<SerialLost> take_found();
    int fault() const { return store_ ? store_->fault() : 0; }
    // No number is left on the grid for another chip.
    bool exhausted();
    void close();
    bool journalled() const { return file_.fd >= 0; }

private:
    std::unique_ptr<SerialStore> store_;
    std::mutex mutex_;
    SerialCounter counter_;
    JournalFile file_;
    std::string host_;
};

// The journal's header line, which every journal starts with.
constexpr const char* SERIAL_JOURNAL_HEADER = "torvek serial journal 1";
