#include "batch/batch_mode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "batch/batch_args.h"
#include "batch/batch_preflight.h"
#include "batch/batch_report.h"
#include "batch/batch_texts.h"
#include "batch/batch_events.h"
#include "batch/batch_station.h"
#include "batch/doctor.h"
#include "batch/serial_book.h"
#include "batch/serial_db.h"
#include "batch/station_view.h"
#include "batch/port_listing.h"
#include "chip/chip_rules.h"
#include "engine/otp_engine.h"
#include "chip/code_image.h"
#include "chip/settings.h"
#include "chip/file_reader.h"
#include "chip/file_writer.h"
#include "chip/hex_reader.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/memory.h"
#include "platform/messages.h"
#include "platform/pg_client.h"
#include "platform/printable_text.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/serial_port.h"
#include "platform/serial_ports.h"

namespace {

constexpr const char* VERSION = "1.01";
constexpr const char* HELP_TEXT = tr_mark(
    "usage: torvek [--] [FILE]  the full-screen program (\"--\" before a FILE \"-...\")\n"
    "       torvek -h|--help | -V|--version | --list-ports [--json] | --doctor\n"
    "       torvek [SETTINGS] OPERATION... [OUTPUT] [PRODUCTION]\n"
    "       torvek --report (--log FILE...|--serial-file FILE) [--json|--html OUT]\n"
    "OPERATION (run in the order given; the first failure stops the run):\n"
    "  --blank           blank test of the OTP zone\n"
    "  --write FILE      write FILE (each byte read back and checked), option bits\n"
    "  --verify FILE     compare the chip with FILE over the zone\n"
    "  --read FILE       read the zone into FILE      (FILE -: stdin, --read: stdout)\n"
    "  --checksum        print the chip's checksum of the zone: 4 hex digits, stdout\n"
    "SETTINGS (each defaults to TORVEK.CFG here, else to the program's defaults):\n"
    "  --port COM1|COM2|PATH|usb:SERIAL  ($TORVEK_COMn), a tty, a USB serial number\n"
    "  --chip Z86E02|Z86E04|Z86E08   (or E02, E04, E08); no --zone: the whole chip\n"
    "  --topmark NAME          STANDARD, SL1925, SL1903, SL186X, PEC/SEC (by chip)\n"
    "  --zone LO-HI            hexadecimal bounds, e.g. 0-7FF\n"
    "  --options HEX|NAMES     byte or names eprom-test-dsb, rc-oscillator, low-emi,\n"
    "                          eprom-protect, auto-latch-dsb, wdt-enable (by chip)\n"
    "  --format hex|bin|srec   of every FILE (default by name: .bin binary; .s19 .s28\n"
    "                          .s37 .srec .mot S-records; else Intel HEX)\n"
    "  --base HEX              where a binary FILE starts (default: zone start)\n"
    "  --lenient               read Intel HEX as the full screen does (old files)\n"
    "OUTPUT:\n"
    "  -q, --quiet       nothing on stderr but errors\n"
    "  -v, -vv           per operation port, chip, zone, timing; -vv: the wire trace\n"
    "  --log FILE        one line a chip: port, host, time, chip, fw, serial, results\n"
    "PRODUCTION (--port again and again: one station each, all at once):\n"
    "  --repeat          rounds: after each, Enter (next chips) or q (stop)\n"
    "  --serial ADDR:START[:STEP]  a 16-bit serial number, high byte first, at ADDR\n"
    "                    in each --write; START, STEP decimal; an unwritten one again\n"
    "  --serial-file FILE, --serial-db DB [--series S]  the counter kept across runs\n"
    "  --json            events on stdout, one JSON object a line\n"
    "  --project FILE    the line's firmware, fw_sum, chip ... (key = value lines)\n"
    "  --expect-sum XXXX  every --write, --verify FILE's sum over the zone (fw_sum)\n"
    "  --max-failures N  a station that fails N chips in a row leaves the run\n"
    "  --stop-yield P[:K]  stop when under P % of K (10) chips or more have passed\n"
    "Exit status: 0 all passed; 1 out of memory; 2 bad arguments, serial numbers past\n"
    "65535; 4 a file not read, malformed or not written; 5 no contact with the\n"
    "programmer, or the option bits not confirmed; 6 not blank, or a byte differs;\n"
    "128+N signal N: 129 SIGHUP, 130 Ctrl+C, 143 SIGTERM... --repeat: 0 if all pass.\n");

// --- the rounds -------------------------------------------------------------------

constexpr int BOARD_INTERVAL_MS = 100;  // the board is redrawn ten times a second

bool colour_wanted() { return stderr_is_terminal() && !environment_says_no_color(); }

// Every message names files and ports it was given: none of them may drive the terminal.
void error_line(const std::string& text) { std::fprintf(stderr, "torvek: %s\n", printable_text(text).c_str()); }

// The log: one whole line per chip and station, in one write, never into another's.
bool append_log(BatchRun& run, const std::string& line) {
    const BatchJob& job = *run.job;
    if (job.log.empty()) return true;
    std::lock_guard<std::mutex> hold(run.output);
    if (file_append_text(job.log.c_str(), line + "\n")) return true;
    error_line(job.log + ": " + operator_text("Записи Файла"));
    return false;
}

// What a round has the station do: its chip, then its line in the log, the journal and
// the events, each as soon as the chip is done.
void run_round_of(Station& st, SerialBook* book, int round) {
    const std::string started = utc_iso_time_ms();
    run_station_chip(st);
    const ChipRow row = chip_row_of(st, started, utc_iso_time_ms());
    ChipResult& chip = st.chip;
    if (!append_log(st.run, station_log_line(st)) && chip.code == 0) {
        chip.code = EXIT_FILE_FAILED;
        chip.reason = "log-error";
    }
    // A number the write put into the chip is never given again, whatever failed after it
    // (a verify, the option bits, a stop, the log line).
    const SerialFate fate = chip.code == 0 ? SerialFate::passed
                            : serial_used(chip) ? SerialFate::burnt
                                                : SerialFate::unused;
    if (book && st.serial && !book->settle(*st.serial, fate, &row)) {
        std::lock_guard<std::mutex> hold(st.run.output);
        const BatchJob& job = *st.run.job;
        const std::string where = job.serial_db.empty() ? "--serial-file " + job.serial_file
                                                        : "--serial-db " + pg_conninfo_masked(job.serial_db);
        error_line(trf("%s: the outcome of number %u could not be recorded; it is not given again", where.c_str(),
                       unsigned(*st.serial)));
        if (chip.code == 0) chip.code = EXIT_FILE_FAILED;
    }
    event_chip(st.run.events, st.port, round, chip.code == 0, st.serial, serial_used(chip), chip.crc_otp);
    std::lock_guard<std::mutex> hold(st.run.output);
    st.view.state = chip.code == 0 ? StationState::passed : StationState::failed;
    st.view.reason = chip.reason;
    st.view.serial_used = serial_used(chip);
    if (chip.code == 0) ++st.view.passed;
    else ++st.view.failed;
}

std::string board_heading(const std::vector<std::unique_ptr<Station>>& stations, int round) {
    int passed = 0, failed = 0;
    for (const auto& st : stations) passed += st->view.passed, failed += st->view.failed;
    return round_line(round, passed, failed);
}

bool ask_next(const BatchJob& job, bool several) {
    // An Enter pressed while the chips were burning must not start the next round on them.
    discard_typed_input();
    if (!job.quiet) std::fputs(several ? tr("next round: Enter, stop: q ") : tr("next chip: Enter, stop: q "), stderr);
    std::string answer;
    const bool got = read_input_line(answer);
    if (!got && !job.quiet) std::fputc('\n', stderr);
    return got && !(answer.size() >= 1 && (answer[0] == 'q' || answer[0] == 'Q'));
}

// The numbers of runs that ended before they could record a chip's outcome: never given
// again, said once on stderr and in the log with the station and host that had them, so
// the operator knows which socket's chip to look at.
void report_unknown(BatchRun& run, const std::vector<SerialLost>& found) {
    for (const SerialLost& lost : found) {
        const unsigned n = unsigned(lost.number);
        event_serial_unknown(run.events, n, lost.port == "-" ? "" : lost.port, lost.host == "-" ? "" : lost.host);
        if (lost.port == "-" && lost.host == "-")
            error_line(trf("serial number %u: an earlier run gave it to a chip and ended before its outcome was "
                           "recorded; unknown, never given again",
                           n));
        else
            error_line(trf("serial number %u: an earlier run gave it to the chip on %s (host %s) and ended before its "
                           "outcome was recorded; unknown, never given again",
                           n, lost.port.c_str(), lost.host.c_str()));
        append_log(run, "port=" + lost.port + " time=" + local_iso_time() + " serial_unknown=" + std::to_string(n) +
                            " host=" + lost.host + " result=unknown");
    }
}

using Stations = std::vector<std::unique_ptr<Station>>;

// What the start event says of the run.
RunFacts run_facts(const BatchJob& job, const Preflight& preflight, const Stations& stations) {
    const Settings& s = job.settings;
    RunFacts f;
    f.version = VERSION;
    for (const auto& st : stations) {
        f.ports.push_back(st->port);
        f.ports_resolved.push_back(st->tty);
        f.usb_serials.push_back(st->usb_serial);
    }
    f.chip = chip_name(s.chip);
    f.topmark = batch_topmark_word(s.chip, s.topmark);
    f.options = s.options;
    f.zone_lower = s.zone_lower;
    f.zone_upper = s.zone_upper;
    for (const auto& op : job.operations) f.operations.push_back(batch_step_word(op.step));
    f.fw = preflight.firmware_file;
    f.fw_sum = preflight.firmware_sum;
    f.serial = job.serial;
    f.serial_address = job.serial_address;
    f.serial_start = job.serial_start;
    f.serial_step = job.serial_step;
    f.serial_file = job.serial_file;
    if (!job.serial_db.empty()) {
        f.serial_db = pg_conninfo_masked(job.serial_db);
        f.serial_series = job.series.empty() ? "default" : job.series;
    }
    f.project = job.project;
    f.project_sum = job.project_sum;
    f.series = job.series;
    return f;
}

// The stations of a round, each with its number when --serial gives one: in port order,
// each the lowest free one, recorded before a chip is touched. A station that can get no
// number sits the round out (NUMBERS_OUT).
std::vector<Station*> issue_round(Stations& stations, SerialBook* book, bool& numbers_out) {
    std::vector<Station*> running;
    for (auto& st : stations) {
        st->serial.reset();
        st->messages.clear();
        if (st->view.out) continue;  // taken out: no chip, no number; its board line stays
        st->view.state = StationState::waiting;
        if (book) {
            std::string why;
            const uint32_t n = book->issue(why, station_path(*st));
            if (n == SERIAL_NONE) {
                if (!numbers_out) error_line(trf("--serial: %s; %s gets no chip", why.c_str(), st->port.c_str()));
                numbers_out = true;
                continue;
            }
            st->serial = n;
        }
        running.push_back(st.get());
    }
    return running;
}

void draw_board(StationBoard& board, const Stations& stations, int round) {
    std::vector<StationView> views;
    for (const auto& st : stations) views.push_back(st->view);
    board.draw(board_heading(stations, round), views);
}

// Every station of the round on its chip at once, a thread each; the board redrawn
// meanwhile on a terminal.
void run_at_once(BatchRun& run, StationBoard& board, const Stations& stations, const std::vector<Station*>& running,
                 SerialBook* book, int round) {
    std::vector<std::thread> threads;
    std::atomic<size_t> done{0};
    for (Station* st : running)
        threads.emplace_back([st, book, round, &done] {
            run_round_of(*st, book, round);
            ++done;
        });
    while (board.terminal() && done < running.size()) {
        {
            std::lock_guard<std::mutex> hold(run.output);
            draw_board(board, stations, round);
        }
        sleep_ms(BOARD_INTERVAL_MS, nullptr);
    }
    for (auto& t : threads) t.join();
}

// How each chip of the round went: the board's last drawing and what went wrong below it,
// or off a terminal one line per station.
void show_round_end(BatchRun& run, StationBoard& board, const Stations& stations,
                    const std::vector<Station*>& running, int round) {
    bool chip_failed = false;
    for (Station* st : running) chip_failed = chip_failed || st->chip.code != 0;
    if (board.terminal()) {
        draw_board(board, stations, round);
        board.leave();
        if (chip_failed) std::fputc('\a', stderr);
        for (const auto& st : stations)
            for (const std::string& m : st->messages)
                std::fprintf(stderr, "%s: %s\n", printable_text(st->port).c_str(), printable_text(m).c_str());
        return;
    }
    if (!run.several || run.job->quiet) return;
    for (Station* st : running) {
        const std::string serial = st->serial ? " #" + std::to_string(*st->serial) : "";
        const std::string port = printable_text(st->port);
        if (st->chip.code == 0) std::fprintf(stderr, "%s: PASS%s\n", port.c_str(), serial.c_str());
        else std::fprintf(stderr, "%s: FAIL %s%s%s\n", port.c_str(), st->chip.reason.c_str(), serial.c_str(),
                          st->serial && !serial_used(st->chip) ? " unused" : "");
    }
}

// Which settings TORVEK.CFG gave, with their values, so the operator sees what no
// argument chose: one line, when it gave any.
void say_settings_from_file(const BatchJob& job) {
    const std::vector<std::string> names = batch_settings_from_file(job);
    if (names.empty()) return;
    const Settings& s = job.settings;
    std::string list;
    for (const std::string& name : names) {
        std::string value;
        if (name == "chip") value = chip_name(s.chip);
        else if (name == "topmark") value = batch_topmark_word(s.chip, s.topmark);
        else if (name == "zone") value = hex_word(s.zone_lower) + "-" + hex_word(s.zone_upper);
        else if (name == "options") value = hex_byte(s.options);
        else value = s.port == 1 ? "COM2" : "COM1";
        list += (list.empty() ? "" : ", ") + name + " " + value;
    }
    error_line(trf("settings from %s: %s", job.settings_file.c_str(), list.c_str()));
}

// --max-failures: a station whose chips failed N times in a row is taken out of the run
// (its board line says OUT); the others go on.
void take_out_failing(const BatchJob& job, const std::vector<Station*>& running, std::vector<Station*>& taken_out) {
    for (Station* st : running) {
        st->failed_in_row = st->chip.code == 0 ? 0 : st->failed_in_row + 1;
        if (job.max_failures && st->failed_in_row >= job.max_failures) {
            st->view.out = true;
            taken_out.push_back(st);
        }
    }
}

void say_taken_out(const BatchJob& job, const std::vector<Station*>& taken_out) {
    for (Station* st : taken_out)
        error_line(trf("%s: taken out of the run: failed chips in a row: %d (--max-failures %d)", st->port.c_str(),
                       st->failed_in_row, job.max_failures));
}

// --stop-yield P:K: after a round, once K chips have been tried, fewer than P % passed.
bool yield_too_low(const BatchJob& job, int passed, int failed) {
    const long tried = long(passed) + failed;
    return job.stop_yield && tried >= job.stop_yield_after && long(passed) * 100 < long(job.stop_yield) * tried;
}

// What the serial database says while the run goes on, as the run's own lines.
void say_from_database(void* context, const std::string& text) {
    BatchRun& run = *static_cast<BatchRun*>(context);
    std::lock_guard<std::mutex> hold(run.output);
    error_line(text);
}

// The serial database for the run: reached, its schema and the series' grid checked, all
// before a byte goes on the wire. Null with the error said and CODE.
std::unique_ptr<SerialBook> open_serial_db(const BatchJob& job, BatchRun& run, std::vector<SerialLost>& found,
                                           int& code) {
    SerialDbOptions o;
    o.conninfo = job.serial_db;
    o.series = job.series.empty() ? "default" : job.series;
    o.start = job.serial_start;
    o.step = job.serial_step;
    std::string why;
    const std::string shown = "--serial-db " + pg_conninfo_masked(job.serial_db);
    o.spool = serial_db_spool_path(job.log, o.series, why);
    if (o.spool.empty()) {
        error_line(shown + ": " + trf("no place for its spool: %s", why.c_str()));
        code = EXIT_BAD_ARGUMENTS;
        return nullptr;
    }
    if (job.verbose) error_line(trf("serial numbers of series %s in %s", o.series.c_str(), shown.c_str() + 12));
    std::unique_ptr<SerialStore> store = serial_db_open(o, found, why, code, say_from_database, &run);
    if (!store) {
        error_line(shown + ": " + why);
        return nullptr;
    }
    auto book = std::make_unique<SerialBook>(job.serial_start, job.serial_step);
    book->use_store(std::move(store));
    return book;
}

int run_job(const BatchJob& job) {
    // Everything that needs no chip, before the first byte goes to one.
    Preflight preflight = batch_preflight(job);
    if (preflight.code) {
        error_line(preflight.message);
        return preflight.code;
    }
    BatchRun run;
    run.job = &job;
    run.files = &preflight;
    run.events.on = job.json;
    // The wire trace's lines (-vv) would break into a redrawn progress line or board.
    run.terminal = stderr_is_terminal() && job.verbose < 2;
    if (job.verbose >= 2) com_trace_to_standard_error();
    run.several = job.ports.size() > 1;
    run.board = run.several && run.terminal && !job.quiet;

    std::unique_ptr<SerialBook> book;
    std::vector<SerialLost> found;
    if (job.serial && !job.serial_db.empty()) {
        int code = 0;
        book = open_serial_db(job, run, found, code);
        if (!book) return code;
    } else if (job.serial) {
        book = std::make_unique<SerialBook>(job.serial_start, job.serial_step);
        std::string why;
        if (!job.serial_file.empty() && !book->open_journal(job.serial_file.c_str(), found, why)) {
            error_line("--serial-file " + job.serial_file + ": " + why);
            return EXIT_BAD_ARGUMENTS;
        }
    }

    std::vector<std::string> ports = job.ports;
    if (ports.empty()) ports.push_back(job.settings.port == 1 ? "COM2" : "COM1");
    const std::vector<std::string>& names = job.ports_given.size() == ports.size() ? job.ports_given : ports;
    Stations stations;
    // Which adapter each station is on, for the log and the events only: the survey of sysfs
    // costs a run that keeps neither.
    const bool recorded = job.json || !job.log.empty();
    const std::vector<SerialPortInfo> survey = recorded ? serial_ports_list(false) : std::vector<SerialPortInfo>{};
    for (size_t i = 0; i < ports.size(); ++i) {
        auto st = std::make_unique<Station>(run, i, names[i], ports[i]);
        if (recorded) {
            const PortIdentity id = port_identity(names[i], station_path(*st), survey);
            st->tty = id.tty;
            st->usb_serial = id.usb_serial;
        }
        stations.push_back(std::move(st));
    }
    event_start(run.events, run_facts(job, preflight, stations));
    report_unknown(run, found);

    stop_signals_install();
    // Each port stays the run's from the first chip to the end.
    for (auto& st : stations) station_hold(*st, true);
    StationBoard board(run.board, colour_wanted());

    int first_failure = 0, passed = 0, failed = 0;
    bool numbers_out = false;
    auto release = [&] {
        for (auto& st : stations) station_hold(*st, false);
    };
    auto summary = [&] {
        if (job.repeat && !job.quiet) {
            if (run.several)
                for (const auto& st : stations)
                    std::fputs(trf("%s: passed: %d, failed: %d\n", printable_text(st->port).c_str(), st->view.passed,
                                   st->view.failed)
                                   .c_str(),
                               stderr);
            std::fputs(trf("chips passed: %d, failed: %d\n", passed, failed).c_str(), stderr);
        }
        event_summary(run.events, passed, failed, stop_signal() ? 128 + stop_signal() : first_failure);
    };
    for (int round = 1;; ++round) {
        std::vector<Station*> running = issue_round(stations, book.get(), numbers_out);
        if (book) report_unknown(run, book->take_found());
        if (book && book->fault()) {
            // The numbers cannot be recorded: the stations that got one finish their chip, no
            // other starts.
            if (!first_failure) first_failure = book->fault();
            numbers_out = false;
            if (!running.empty()) run_at_once(run, board, stations, running, book.get(), round);
            for (Station* st : running) {
                if (st->chip.code == 0) ++passed;
                else ++failed;
            }
            break;
        }
        if (running.empty()) break;
        run_at_once(run, board, stations, running, book.get(), round);
        bool no_next = false;
        for (Station* st : running) {
            const int code = st->chip.code;
            if (code == 0) ++passed;
            else ++failed;
            if (code && !first_failure) first_failure = code;
            // Bad settings and files are no chip's fault: the next round would fail the same way.
            if (code == EXIT_BAD_ARGUMENTS || code == EXIT_FILE_FAILED) no_next = true;
        }
        std::vector<Station*> taken_out;
        take_out_failing(job, running, taken_out);
        show_round_end(run, board, stations, running, round);
        say_taken_out(job, taken_out);
        if (stop_signal()) {
            release();
            // Where a lone station's operation stopped; a stop between operations, or after
            // the last, stopped none at an address.
            std::optional<uint32_t> reached;
            for (Station* st : running)
                if (st->chip.stopped_at) reached = st->chip.stopped_at;
            if (reached && !run.several) error_line(trf("stopped at %04X", unsigned(*reached)));
            else error_line(tr("stopped"));
            summary();
            stop_signal_reraise(stop_signal());
        }
        if (!job.repeat || no_next) break;
        bool any_in = false;
        for (const auto& st : stations) any_in = any_in || !st->view.out;
        if (!any_in) {
            error_line(tr("every station is out of the run (--max-failures): the run stops"));
            break;
        }
        if (yield_too_low(job, passed, failed)) {
            error_line(trf("yield %d%% (%d of %d chips passed) is under --stop-yield %d%%: the run stops",
                           int(long(passed) * 100 / (passed + failed)), passed, passed + failed, job.stop_yield));
            break;
        }
        // The next round is not asked for when a station could get no number.
        if (numbers_out || (book && book->exhausted())) {
            error_line(tr("--serial: the serial numbers have run past 65535"));
            if (!first_failure) first_failure = EXIT_BAD_ARGUMENTS;
            numbers_out = false;
            break;
        }
        if (!ask_next(job, run.several)) break;
    }
    if (numbers_out && !first_failure) first_failure = EXIT_BAD_ARGUMENTS;
    release();
    // Without --repeat: the first failing station in the order the ports were given.
    if (!job.repeat) {
        first_failure = 0;
        for (const auto& st : stations)
            if (st->chip.code && !first_failure) first_failure = st->chip.code;
        if (numbers_out && !first_failure) first_failure = EXIT_BAD_ARGUMENTS;
    }
    if (book) book->close();
    if (book && book->fault() && !first_failure) first_failure = book->fault();
    summary();
    if (stop_signal()) stop_signal_reraise(stop_signal());
    return first_failure;
}

}  // namespace

std::string batch_log_text(const std::string& text) { return printable_word(text); }

int batch_main(int argc, char** argv) {
    messages_init();
    // TORVEK.CFG here, else the defaults; never written. One that another user may have put
    // in a folder open to all sets nothing.
    std::string cfg_refused;
    Settings defaults;
    const bool from_file = read_settings_file(defaults, &cfg_refused) == FILE_READ;
    BatchJob job;
    std::string hint;
    const bool parsed = parse_batch_args(argc, argv, defaults, from_file, job, hint, read_project_file);
    if (!cfg_refused.empty() && !(parsed && (job.help || job.version || job.list_ports || job.report))) {
        error_line(trf("%s: %s; give the settings as arguments, or run where no other user can put it", SETTINGS_FILE,
                       cfg_refused.c_str()));
        return EXIT_BAD_ARGUMENTS;
    }
    if (!parsed) {
        error_line(trf("%s (see torvek --help)", hint.c_str()));
        return EXIT_BAD_ARGUMENTS;
    }
    if (from_file) job.settings_file = file_full_path(SETTINGS_FILE);
    if (job.help) {
        std::fputs(tr(HELP_TEXT), stdout);
        return 0;
    }
    if (job.version) {
        std::printf("torvek %s (built with %s)\n", VERSION, build_description().c_str());
        return 0;
    }
    if (job.list_ports) return list_ports_main(job.json);
    if (job.report) return report_main(job);
    // No port named anywhere: the one USB adapter plugged in, as the flashers of the field
    // find theirs; several are the operator's to choose between.
    if (job.ports.empty() && !from_file && !com_port_set_by_environment(1)) {
        std::string path, note;
        if (!lone_usb_adapter(path, note, hint)) {
            error_line(hint);
            return EXIT_BAD_ARGUMENTS;
        }
        if (!path.empty()) {
            job.ports.push_back(path);
            job.port_path = path;
            job.settings.port = 0;
            if (!job.quiet) error_line(note);
        }
    }
    if (job.doctor) return doctor_main(job);  // it names each port as given, then resolves it
    // Each usb:SERIAL becomes its adapter's tty before anything runs.
    job.ports_given = job.ports;  // the events name each port as given
    bool resolved = resolve_port_name(job.port_path, hint);
    for (std::string& port : job.ports) resolved = resolved && resolve_port_name(port, hint);
    if (!resolved) {
        // The list of adapters is a line each.
        std::fprintf(stderr, "torvek: %s\n", printable_lines(hint).c_str());
        return EXIT_BAD_ARGUMENTS;
    }
    if (!job.quiet) say_settings_from_file(job);
    try {
        return run_job(job);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "torvek: %s\n", operator_text(NO_MEMORY_MESSAGE).c_str());
        return 1;
    }
}
