// The production report: log lines read as the runs wrote them, the figures of real runs
// against torvek-sim programmers (a good one, a stuck cell, a silent one, a noisy line) in
// text, JSON and the page, the journal's series, damaged lines and an empty log, and the
// page in a real browser (chromium, headless).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch_report.h"
#include "batch/report_page.h"
#include "support/child_process.h"
#include "support/torvek_run.h"

namespace {

using nlohmann::json;
const std::string BIN = TORVEK_BINARY_DIR;

std::string this_host() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// --- log lines ----------------------------------------------------------------------

TEST(BatchReport, LogLinesReadAsTheRunsWroteThem) {
    const std::string head = "port=/dev/ttyUSB0 usb_serial=A10 time=2026-12-20T11:40:02+0100 host=bench2 chip=Z86E08 "
                             "topmark=SL1903 options=08 zone=0000-07FF fw=fw.hex fw_sum=8C16 ";
    struct Case {
        std::string line;
        bool ok;
        bool passed;
        std::string result;
        int address;  // -1: none
        int serial;   // -1: none
        bool used;
    };
    const Case cases[] = {
        {head + "serial=1000 write=passed checksum=passed crc_otp=8B03", true, true, "passed", -1, 1000, true},
        {head + "serial_unused=1001 write=mismatch@0012 checksum=not-run crc_otp=----", true, false, "mismatch", 0x12, 1001, false},
        {head + "serial=7 blank=passed write=no-contact@07F0 verify=not-run crc_otp=----", true, false, "no-contact", 0x7F0, 7, true},
        {head + "write=not-blank@0000 crc_otp=----", true, false, "not-blank", 0, -1, false},
        {head + "write=no-contact crc_otp=----", true, false, "no-contact", -1, -1, false},
        {head + "write=passed read=passed,file-error crc_otp=1234", true, false, "file-error", -1, -1, false},
        {head + "write=passed verify=stopped crc_otp=----", true, false, "stopped", -1, -1, false},
        {head + "write=option-failed crc_otp=----", true, false, "option-failed", -1, -1, false},
        // Damaged: a field cut, a time that is none, an address that is none, no result at all.
        {head + "write=mismatch@12 crc_otp=----", false, false, "", -1, -1, false},
        {head + "serial=1000 write", false, false, "", -1, -1, false},
        {"port=/dev/ttyUSB0 time=yesterday write=passed", false, false, "", -1, -1, false},
        {"port=/dev/ttyUSB0 chip=Z86E08 write=passed", false, false, "", -1, -1, false},
        {"port=/dev/ttyUSB0 time=2026-12-20T11:40:02+0100 chip=Z86E08", false, false, "", -1, -1, false},
        {head + "serial=70000 write=passed", false, false, "", -1, -1, false},
        {head + "write=passed port=\\x4", false, false, "", -1, -1, false},
        // Foreign.
        {"Dec 20 11:40:02 bench2 kernel: usb 1-1: new device", false, false, "", -1, -1, false},
        {"{\"event\":\"chip\"}", false, false, "", -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ChipRecord chip;
        UnknownSerialRecord unknown;
        bool lost = true;
        std::string why;
        ASSERT_EQ(parse_log_line(c.line, chip, unknown, lost, why), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_FALSE(lost);
        EXPECT_EQ(chip.passed, c.passed);
        EXPECT_EQ(chip.result, c.result);
        EXPECT_EQ(chip.address ? int(*chip.address) : -1, c.address);
        EXPECT_EQ(chip.serial ? int(*chip.serial) : -1, c.serial);
        if (chip.serial) {
            EXPECT_EQ(chip.serial_used, c.used);
        }
        EXPECT_EQ(chip.port, "/dev/ttyUSB0");
        EXPECT_EQ(chip.host, "bench2");
        EXPECT_EQ(chip.fw, "fw.hex");
        EXPECT_EQ(chip.fw_sum, "8C16");
        EXPECT_EQ(chip.time, 1797763202);  // 2026-12-20T10:40:02Z
    }

    // A port with a space and a backslash is read back as it was; a lost number's line.
    ChipRecord chip;
    UnknownSerialRecord unknown;
    bool lost = false;
    std::string why;
    ASSERT_TRUE(parse_log_line("port=/tmp/a\\x20b\\x5C time=2026-12-20T10:40:02Z write=passed", chip, unknown, lost, why));
    EXPECT_EQ(chip.port, "/tmp/a b\\");
    EXPECT_EQ(chip.host, "-");  // a log written before lines named their host
    ASSERT_TRUE(parse_log_line("port=/dev/ttyS1 time=2026-12-20T11:40:02+0100 serial_unknown=500 host=old result=unknown",
                               chip, unknown, lost, why))
        << why;
    EXPECT_TRUE(lost);
    EXPECT_EQ(unknown.number, 500u);
    EXPECT_EQ(unknown.port, "/dev/ttyS1");
    EXPECT_EQ(unknown.host, "old");
}

TEST(BatchReport, TimesInIso8601) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char* text;
        bool end_of;
        bool ok;
        int64_t epoch;
    };
    const Case cases[] = {
        {"2027-01-02T15:04:05Z", false, true, 1798902245},
        {"2027-01-02T15:04:05.123Z", false, true, 1798902245},
        {"2027-01-02T16:04:05+01:00", false, true, 1798902245},
        {"2027-01-02T16:04:05+0100", false, true, 1798902245},
        {"2027-01-02T10:04:05-05", false, true, 1798902245},
        {"2027-01-02 15:04:05Z", false, true, 1798902245},
        {"2027-01-02T15:04:05", false, true, 1798902245},  // local: TZ is UTC here
        {"2027-01-02T15:04Z", false, true, 1798902240},
        {"2027-01-02T15:04Z", true, true, 1798902299},     // --until to the minute: its last second
        {"2027-01-02", false, true, 1798848000},
        {"2027-01-02", true, true, 1798934399},            // --until a day: all of it
        {"2028-02-29", false, true, 1835395200},
        {"2027-02-29", false, false, 0},
        {"2027-13-01", false, false, 0},
        {"2027-01-02T25:00Z", false, false, 0},
        {"2027-01-02T15:04:05+1", false, false, 0},
        {"2027-01-02T15:04:05Zjunk", false, false, 0},
        {"yesterday", false, false, 0},
        {"", false, false, 0},
    };
    for (const Case& c : cases) {
        int64_t t = -1;
        EXPECT_EQ(parse_iso_time(c.text, t, c.end_of), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.epoch) << c.text;
        }
    }
    EXPECT_EQ(utc_iso_text(1798902245), "2027-01-02T15:04:05Z");
    EXPECT_EQ(utc_iso_text(0), "1970-01-01T00:00:00Z");
    unsetenv("TZ");
    tzset();
}

// The figures from records: stations by port and host, hours with their quiet ones, the
// addresses in bins over the zone.
TEST(BatchReport, FiguresCountEachChipOnceWhereItBelongs) {
    ChipRecords records;
    auto chip = [&](const char* port, const char* host, int64_t t, const char* result, int address, int serial,
                    bool used) {
        ChipRecord c;
        c.port = port;
        c.host = host;
        c.time = t;
        c.passed = std::string(result) == "passed";
        c.result = result;
        if (address >= 0) c.address = uint16_t(address);
        if (serial >= 0) c.serial = uint32_t(serial), c.serial_used = used;
        c.zone_lower = 0;
        c.zone_upper = 0x1FF;
        c.fw = "fw.bin";
        c.fw_sum = "1234";
        records.chips.push_back(c);
    };
    const int64_t h = 1798902000;  // 2027-01-02T15:00Z
    chip("/dev/a", "one", h + 10, "passed", -1, 1, true);
    chip("/dev/a", "two", h + 20, "mismatch", 0x1F0, 2, true);   // the same port on another host
    chip("/dev/a", "one", h + 3 * 3600, "mismatch", 0x1F8, 3, false);
    chip("/dev/b", "one", h + 3 * 3600 + 5, "no-contact", -1, 3, true);
    records.unknown.push_back({"x", h, 9, "-", "-"});
    const ReportFigures f = report_figures(records);
    EXPECT_EQ(f.passed, 1);
    EXPECT_EQ(f.failed, 3);
    ASSERT_EQ(f.stations.size(), 3u);
    EXPECT_EQ(f.stations[0].port + "@" + f.stations[0].host, "/dev/a@one");
    EXPECT_EQ(f.stations[0].passed, 1);
    EXPECT_EQ(f.stations[0].failed, 1);
    EXPECT_EQ(f.stations[1].port + "@" + f.stations[1].host, "/dev/b@one");
    EXPECT_EQ(f.stations[2].port + "@" + f.stations[2].host, "/dev/a@two");
    EXPECT_EQ(f.failures, (std::map<std::string, long>{{"mismatch", 2}, {"no-contact", 1}}));
    EXPECT_EQ(f.addresses, (std::map<uint16_t, long>{{0x1F0, 1}, {0x1F8, 1}}));
    ASSERT_EQ(f.per_hour.size(), 4u);  // 15h to 18h, the two quiet hours between too
    EXPECT_EQ(f.per_hour[0].passed + f.per_hour[0].failed, 2);
    EXPECT_EQ(f.per_hour[1].passed + f.per_hour[1].failed, 0);
    EXPECT_EQ(f.per_hour[3].failed, 2);
    EXPECT_EQ(f.serials_used, 3);  // 1, 2 and 3: it went back once, then a failed chip kept it
    EXPECT_EQ(f.serials_failed, 3);
    EXPECT_EQ(f.serials_given_back, 1);
    EXPECT_EQ(f.passed_serials, (std::vector<uint32_t>{1}));
    EXPECT_EQ(f.unknown_serials, (std::vector<uint32_t>{9}));
    EXPECT_EQ(*f.first, h + 10);
    EXPECT_EQ(*f.last, h + 3 * 3600 + 5);
    const std::vector<AddressBin> bins = address_histogram(f);
    ASSERT_EQ(bins.size(), 16u);  // 512 bytes in bins of 32
    EXPECT_EQ(bins[15].low, 0x1E0u);
    EXPECT_EQ(bins[15].high, 0x1FFu);
    EXPECT_EQ(bins[15].count, 2);
    long all = 0;
    for (const AddressBin& b : bins) all += b.count;
    EXPECT_EQ(all, 2);
}

TEST(BatchReport, ThePageEscapesEveryTextFromTheLogs) {
    ChipRecords records;
    ChipRecord c;
    c.port = "/tmp/<script>alert(1)</script>";
    c.host = "h\"o'st&";
    c.time = 1798815845;
    c.result = "mismatch";
    c.address = 0x12;
    c.fw = "<b>fw</b>";
    c.zone_lower = 0;
    c.zone_upper = 0xFF;
    c.where = "x.log:1";
    records.chips.push_back(c);
    records.problems.push_back("x.log:2: damaged field '<img src=x>'");
    const std::string page =
        report_page_html(report_figures(records), {"logs <i>x</i>.log", "2027-01-02T15:04:05.000Z", {}});
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>fw"), std::string::npos);
    EXPECT_EQ(page.find("<i>x"), std::string::npos);
    EXPECT_NE(page.find("/tmp/&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("h&quot;o&#39;st&amp;"), std::string::npos);
    EXPECT_EQ(html_escaped("a\x01<"), "a&#xFFFD;&lt;");
}

// A source with chips and a series (a production record): one object with both, the
// names they share the chips'; the page shows the series too.
TEST(BatchReport, ChipsAndASeriesFromOneSourceMakeOneReport) {
    ChipRecords records;
    ChipRecord c;
    c.port = "/dev/ttyUSB0";
    c.host = "b1";
    c.time = 1798902245;
    c.passed = true;
    c.result = "passed";
    c.serial = 7;
    c.serial_used = true;
    records.chips.push_back(c);
    SeriesState series;
    series.series = "line3";
    series.start = 5;
    series.step = 2;
    series.passed = 1;
    series.in_flight = 1;
    series.next = 11;
    series.stations.push_back({"b1", "/dev/ttyUSB0", 1, 0});
    series.passed_serials = {7};
    const ReportFigures f = report_figures(records);
    const ReportMeta meta{"database line3", "2027-01-02T15:04:05.000Z", {}};
    const json j = json::parse(report_json(f, meta, &series));
    EXPECT_EQ(j.at("series"), "line3");
    EXPECT_EQ(j.at("start"), 5);
    EXPECT_EQ(j.at("step"), 2);
    EXPECT_EQ(j.at("in_flight"), 1);
    EXPECT_EQ(j.at("next"), 11);
    EXPECT_EQ(j.at("passed"), 1);
    EXPECT_EQ(j.at("passed_serials"), json({7}));
    EXPECT_EQ(j.at("stations"), json::parse(R"([{"port":"/dev/ttyUSB0","host":"b1","passed":1,"failed":0}])"));
    EXPECT_TRUE(j.contains("per_hour"));
    const std::string page = report_page_html(f, meta, &series);
    EXPECT_NE(page.find("<table id=\"series\">"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"n\">line3</td><td class=\"n\">5</td><td class=\"n\">2</td>"), std::string::npos);
}

// --- real runs ----------------------------------------------------------------------

std::string firmware(int seed) {
    std::string s;
    for (int a = 0; a < 512; ++a) s += char((a * seed + seed / 3) & 0xFF);
    s[0x0E] = s[0x0F] = '\xFF';  // the serial number's cells
    return s;
}

std::vector<json> events_of(const std::string& out) {
    std::vector<json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
    return events;
}

// One bench: an emulator process per station, each with its faults.
struct Bench {
    const TempDir& dir;
    std::string name;
    std::vector<std::unique_ptr<Process>> sims;
    std::vector<std::string> ports;

    Bench(const TempDir& d, std::string n) : dir(d), name(std::move(n)) {}
    void add_station(std::vector<std::string> faults = {}) {
        const std::string n = name + std::to_string(ports.size() + 1);
        std::vector<std::string> args = {BIN + "/torvek-sim", "--chip", "Z86E02", "--link", dir.file(n), "--image",
                                         dir.file(n + ".chip")};
        args.insert(args.end(), faults.begin(), faults.end());
        sims.push_back(std::make_unique<Process>(dir, "sim-" + n, args));
        ASSERT_TRUE(wait_for_link(dir.file(n)));
        ports.push_back(dir.file(n));
    }
    // Runs the write on every station at once; the run's events.
    std::vector<json> run(const std::vector<std::string>& rest, int expected_exit) {
        std::vector<std::string> args = {BIN + "/torvek"};
        for (const auto& p : ports) args.insert(args.end(), {"--port", p});
        args.insert(args.end(), {"--chip", "Z86E02", "--write", dir.file("fw.bin"), "--json", "--log",
                                 dir.file(name + ".log")});
        args.insert(args.end(), rest.begin(), rest.end());
        Process run(dir, "run-" + name, args);
        EXPECT_EQ(run.wait_exit(), expected_exit) << dir.read("run-" + name + ".err");
        return events_of(dir.read("run-" + name + ".out"));
    }
};

struct Outcome {
    bool passed = false;
    std::string result;   // the result event's word of the failure
    std::string address;  // "" when the log's word names none
};

// Line A: a good programmer, one whose cell 0020 is stuck at 00 and a silent one, with
// serial numbers from a journal in which a lost run left 100 issued; line B: a good one and
// one on a noisy line. What each station's chip did, by its port, from the runs' events.
struct TwoLines {
    TempDir dir;
    Bench a{dir, "a"}, b{dir, "b"};
    std::map<std::string, Outcome> outcome;

    TwoLines() {
        dir.write("fw.bin", firmware(7));
        dir.write("serials", "torvek serial journal 1\ngrid start=100 step=1\nissued 100 port=/dev/gone host=old\n");
        a.add_station();
        a.add_station({"--stuck", "0x20=0x00"});
        a.add_station({"--silent"});
        b.add_station();
        b.add_station({"--random-seed", "7", "--random-rate", "0.05", "--random-kinds", "flip"});
        collect(a.run({"--serial", "E:100", "--serial-file", dir.file("serials")}, 6));
        collect(b.run({}, 6));
    }
    void collect(const std::vector<json>& events) {
        for (const json& e : events) {
            if (e.at("event") == "chip") outcome[e.at("port")].passed = e.at("passed").get<bool>();
            if (e.at("event") == "result" && e.at("result") != "passed") {
                Outcome& o = outcome[e.at("port")];
                o.result = e.at("result");
                // A programmer that never answered was reached at no address.
                if (!(o.result == "no-contact" && e.at("address") == "0000")) o.address = e.at("address");
            }
        }
    }
    TorvekRun report(std::vector<std::string> args) {
        args.insert(args.begin(), "--report");
        return run_torvek(dir.path.string(), args);
    }
};


// Text, JSON and page figures from both lines' logs together equal what the runs did.
TEST(BatchReport, TheFiguresOfRealRunsAreWhatTheRunsDid) {
    TwoLines lines;
    const std::string host = this_host();
    ASSERT_EQ(lines.outcome.size(), 5u);
    long passed = 0, failed = 0;
    std::map<std::string, long> failures, addresses;
    for (const auto& [port, o] : lines.outcome) {
        (o.passed ? passed : failed) += 1;
        if (!o.passed) ++failures[o.result];
        if (!o.address.empty()) ++addresses[o.address];
    }
    // The faults did what they were chosen for.
    EXPECT_EQ(lines.outcome[lines.a.ports[1]].result, "mismatch");
    EXPECT_EQ(lines.outcome[lines.a.ports[1]].address, "0020");
    EXPECT_EQ(lines.outcome[lines.a.ports[2]].result, "no-contact");
    EXPECT_EQ(lines.outcome[lines.b.ports[1]].result, "mismatch");
    EXPECT_EQ(passed, 2);

    const TorvekRun run = lines.report({"--log", lines.dir.file("a.log"), "--log", lines.dir.file("b.log"), "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json j = json::parse(run.out);
    EXPECT_EQ(j.at("chips"), 5);
    EXPECT_EQ(j.at("passed"), passed);
    EXPECT_EQ(j.at("failed"), failed);
    json failures_j = json::object(), addresses_j = json::object();
    for (const auto& [w, n] : failures) failures_j[w] = n;
    for (const auto& [a, n] : addresses) addresses_j[a] = n;
    EXPECT_EQ(j.at("failures"), failures_j);
    EXPECT_EQ(j.at("addresses"), addresses_j);
    ASSERT_EQ(j.at("stations").size(), 5u);
    for (const json& st : j.at("stations")) {
        const Outcome& o = lines.outcome.at(st.at("port"));
        EXPECT_EQ(st.at("host"), host) << st;
        EXPECT_EQ(st.at("passed"), o.passed ? 1 : 0) << st;
        EXPECT_EQ(st.at("failed"), o.passed ? 0 : 1) << st;
    }
    EXPECT_EQ(j.at("firmware"), json::parse(R"([{"fw":")" + lines.dir.file("fw.bin") +
                                            R"(","fw_sum":")" + j.at("firmware")[0].at("fw_sum").get<std::string>() +
                                            R"(","passed":2,"failed":3}])"));
    long per_hour = 0;
    for (const json& h : j.at("per_hour")) per_hour += h.at("passed").get<long>() + h.at("failed").get<long>();
    EXPECT_EQ(per_hour, 5);
    // Line A's numbers: 101 passed, 102 burnt in the chip whose cell 0020 stuck (after the
    // number's cells), 103 never reached the silent one; 100 the lost run's.
    EXPECT_EQ(j.at("passed_serials"), json({101}));
    EXPECT_EQ(j.at("serials"), json::parse(R"({"used":2,"failed":2,"given_back":1,"unknown":1})"));
    EXPECT_EQ(j.at("unknown"), 1);
    EXPECT_EQ(j.at("unknown_serials"), json({100}));
    EXPECT_EQ(j.at("failed_chips").size(), 3u);
    EXPECT_LE(j.at("first").get<std::string>(), j.at("last").get<std::string>());

    // The text says the same.
    const TorvekRun text = lines.report({"--log", lines.dir.file("a.log"), "--log", lines.dir.file("b.log")});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("chips: 5, passed: 2, failed: 3, yield 40.0%\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  " + lines.a.ports[0] + " @ " + host + ": passed 1, failed 0, yield 100.0%\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  " + lines.a.ports[1] + " @ " + host + ": passed 0, failed 1, yield 0.0%\n"),
              std::string::npos)
        << text.out;
    for (const auto& [w, n] : failures)
        EXPECT_NE(text.out.find("  " + w + ": " + std::to_string(n) + "\n"), std::string::npos) << text.out;
    for (const auto& [a, n] : addresses)
        EXPECT_NE(text.out.find("  " + a + ": " + std::to_string(n) + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("serial numbers: used 2, on failed chips 2 (given back 1), unknown 1\n"), std::string::npos)
        << text.out;

    // The page's tables and labels carry the same numbers.
    const TorvekRun html = lines.report({"--log", lines.dir.file("a.log"), "--log", lines.dir.file("b.log"), "--html",
                                         lines.dir.file("report.html")});
    ASSERT_EQ(html.code, 0) << html.err;
    EXPECT_EQ(html.out, "");
    const std::string page = lines.dir.read("report.html");
    EXPECT_NE(page.find(">1 passed, 0 failed, 100.0%</text>"), std::string::npos);
    EXPECT_NE(page.find(">0 passed, 1 failed, 0.0%</text>"), std::string::npos);
    EXPECT_NE(page.find("<td>" + lines.a.ports[1] + "</td><td>" + host + "</td><td class=\"n\">102</td><td>mismatch</td><td>0020</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td>" + lines.a.ports[2] + "</td><td>" + host + "</td><td class=\"n\">103 (given back)</td><td>no-contact</td><td>-</td>"),
              std::string::npos);

    // --since and --until narrow it: after the last chip nothing, up to it everything.
    const TorvekRun later = lines.report({"--log", lines.dir.file("a.log"), "--since", "2999-01-01", "--json"});
    ASSERT_EQ(later.code, 0) << later.err;
    EXPECT_EQ(json::parse(later.out).at("chips"), 0);
    const TorvekRun all = lines.report({"--log", lines.dir.file("a.log"), "--since", "2000-01-01T00:00Z", "--until",
                                        "2999-01-01", "--json"});
    EXPECT_EQ(json::parse(all.out).at("chips"), 3);
    EXPECT_EQ(lines.report({"--log", lines.dir.file("a.log"), "--since", "soon"}).code, 2);

    // The journal of line A: its series.
    const TorvekRun series = lines.report({"--serial-file", lines.dir.file("serials"), "--json"});
    ASSERT_EQ(series.code, 0) << series.err;
    json s = json::parse(series.out);
    EXPECT_EQ(s.at("series"), "default");
    EXPECT_EQ(s.at("start"), 100);
    EXPECT_EQ(s.at("step"), 1);
    EXPECT_EQ(s.at("passed"), 1);
    EXPECT_EQ(s.at("failed"), 2);
    EXPECT_EQ(s.at("burnt"), 1);
    EXPECT_EQ(s.at("unknown"), 1);
    EXPECT_EQ(s.at("in_flight"), 0);
    EXPECT_EQ(s.at("next"), 103);
    EXPECT_EQ(s.at("passed_serials"), json({101}));
    json stations = json::array({{{"host", "old"}, {"port", "/dev/gone"}, {"passed", 0}, {"failed", 0}}});
    for (size_t i = 0; i < 3; ++i)
        stations.push_back({{"host", host}, {"port", lines.a.ports[i]}, {"passed", i == 0 ? 1 : 0}, {"failed", i == 0 ? 0 : 1}});
    EXPECT_EQ(s.at("stations"), stations);
    // The journal is as it was: the report writes nothing to it.
    const std::string journal = lines.dir.read("serials");
    EXPECT_EQ(lines.report({"--serial-file", lines.dir.file("serials")}).code, 0);
    EXPECT_EQ(lines.dir.read("serials"), journal);
}

// A line no run wrote, or one cut short, is named by file and line on stderr; the rest is
// still counted. An empty log says there were no chips.
TEST(BatchReport, DamagedAndForeignLinesAreNamedAndTheRestIsCounted) {
    TempDir dir;
    const std::string good1 = "port=/dev/ttyUSB0 time=2027-01-02T15:04:05Z host=b1 chip=Z86E02 zone=0000-01FF write=passed crc_otp=1234\n";
    const std::string good2 = "port=/dev/ttyUSB1 time=2027-01-02T15:05:05Z host=b1 chip=Z86E02 zone=0000-01FF write=mismatch@0100 crc_otp=----\n";
    dir.write("a.log", good1 + "Jan  2 15:04:06 b1 kernel: usb 1-1: reset\n" + good2 +
                           "port=/dev/ttyUSB0 time=2027-01-02T15:06:05Z host=b1 chip=Z8" /* torn mid-line */ "\n" +
                           "port=/dev/ttyUSB0 time=2027-01-02T15:06:05Z host=b1 chip=Z86E02 write=passed");
    dir.write("empty.log", "");
    TempDir cwd;
    auto report = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "--report");
        return run_torvek(cwd.path.string(), args);
    };
    const TorvekRun run = report({"--log", dir.file("a.log"), "--log", dir.file("empty.log"), "--json"});
    EXPECT_EQ(run.code, 4);
    EXPECT_NE(run.err.find("torvek: " + dir.file("a.log") + ":2: not a torvek log line\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("torvek: " + dir.file("a.log") + ":4: damaged line: no operation's result\n"), std::string::npos)
        << run.err;
    const json j = json::parse(run.out);
    EXPECT_EQ(j.at("passed"), 2);  // the last line, without its line feed, is whole
    EXPECT_EQ(j.at("failed"), 1);
    EXPECT_EQ(j.at("problems").size(), 2u);
    EXPECT_EQ(j.at("addresses"), json::parse(R"({"0100":1})"));

    const TorvekRun text = report({"--log", dir.file("a.log")});
    EXPECT_NE(text.out.find("skipped: " + dir.file("a.log") + ":2: not a torvek log line\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("chips: 3, passed: 2, failed: 1"), std::string::npos) << text.out;

    // An empty log: no chips, said so in each form.
    const TorvekRun empty = report({"--log", dir.file("empty.log")});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_NE(empty.out.find("no chips were recorded\n"), std::string::npos) << empty.out;
    const json e = json::parse(report({"--log", dir.file("empty.log"), "--json"}).out);
    EXPECT_EQ(e.at("chips"), 0);
    EXPECT_EQ(e.at("stations"), json::array());
    EXPECT_EQ(e.at("first"), nullptr);
    EXPECT_EQ(report({"--log", dir.file("empty.log"), "--html", dir.file("empty.html")}).code, 0);
    EXPECT_NE(dir.read("empty.html").find("No chips were recorded."), std::string::npos);

    // A log that is not there: no report at all; one of two: the other's report.
    const TorvekRun missing = report({"--log", dir.file("none.log")});
    EXPECT_EQ(missing.code, 4);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find(dir.file("none.log") + ": cannot be read"), std::string::npos) << missing.err;
    const TorvekRun one = report({"--log", dir.file("none.log"), "--log", dir.file("a.log"), "--json"});
    EXPECT_EQ(one.code, 4);
    EXPECT_EQ(json::parse(one.out).at("chips"), 3);
}

// The command line of a report: --log again and again only with --report, and nothing of a run.
TEST(BatchReport, TheReportsCommandLine) {
    TempDir dir;
    dir.write("a.log", "");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"--report"}, 2, "--report reads either --log FILE (one or more), --serial-file FILE or --serial-db CONNINFO"},
        {{"--report", "--log", "a.log", "--serial-file", "j"}, 2, "either --log"},
        {{"--report", "--log", "a.log", "--write", "fw.hex"}, 2, "runs no operation"},
        {{"--report", "--log", "a.log", "--port", "/dev/ttyS0"}, 2, "runs no operation"},
        {{"--report", "--log", "a.log", "--chip", "E02"}, 2, "--chip does not go with --report"},
        {{"--report", "--serial-file", "j", "--since", "2027-01-01"}, 2, "go with --report --log"},
        {{"--report", "--log", "a.log", "--since", "2027-01-02", "--until", "2027-01-01"}, 2, "comes after --until"},
        {{"--chip", "E02", "--blank", "--since", "2027-01-01"}, 2, "--since goes with --report"},
        {{"--chip", "E02", "--blank", "--log", "a.log", "--log", "b.log"}, 2, "--log given twice"},
        {{"--report", "--log", "a.log", "--log", "b.log", "--json"}, 4, "\"chips\":0"},  // b.log is not there
        {{"--report", "--log", "a.log", "--log", "./a.log"}, 2, "are one file: each chip would count twice"},
    };
    for (const Case& c : cases) {
        const TorvekRun run = run_torvek(dir.path.string(), c.args);
        EXPECT_EQ(run.code, c.code) << c.args[1] << run.err;
        EXPECT_NE((run.err + run.out).find(c.says), std::string::npos) << run.err << run.out;
    }
}

// A journal a run holds now: its numbers issued without an outcome are in flight; once no
// run holds it, they are unknown. The report never writes to it.
TEST(BatchReport, TheJournalsNumbersInFlightWhileARunHoldsIt) {
    TempDir dir;
    const std::string text = "torvek serial journal 1\ngrid start=10 step=2\nissued 10 port=/dev/ttyS0 host=b1\n"
                             "passed 10\nissued 12 port=/dev/ttyS1 host=b1\nfailed 12\nissued 12 port=/dev/ttyS0 host=b1\n"
                             "issued 14 port=/dev/ttyS1 host=b1\nburnt 14\nissued 16 port=/dev/ttyS1 host=b1\n";
    dir.write("j", text);
    const int held = open(dir.file("j").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);  // as a run holds its journal
    TempDir cwd;
    const TorvekRun live = run_torvek(cwd.path.string(), {"--report", "--serial-file", dir.file("j"), "--json"});
    ASSERT_EQ(live.code, 0) << live.err;
    const json l = json::parse(live.out);
    EXPECT_EQ(l.at("in_flight"), 2);  // 12 again and 16
    EXPECT_EQ(l.at("unknown"), 0);
    EXPECT_EQ(l.at("next"), 18);
    EXPECT_EQ(l.at("step"), 2);
    EXPECT_EQ(l.at("passed"), 1);
    EXPECT_EQ(l.at("failed"), 2);
    EXPECT_EQ(l.at("stations"), json::parse(R"([{"host":"b1","port":"/dev/ttyS0","passed":1,"failed":0},)"
                                            R"({"host":"b1","port":"/dev/ttyS1","passed":0,"failed":2}])"));
    close(held);
    const json gone = json::parse(run_torvek(cwd.path.string(), {"--report", "--serial-file", dir.file("j"), "--json"}).out);
    EXPECT_EQ(gone.at("in_flight"), 0);
    EXPECT_EQ(gone.at("unknown"), 2);
    EXPECT_EQ(gone.at("next"), 18);
    EXPECT_EQ(dir.read("j"), text);
    const TorvekRun plain = run_torvek(cwd.path.string(), {"--report", "--serial-file", dir.file("j")});
    EXPECT_NE(plain.out.find("passed 1, failed 2 (burnt 1), unknown 2, in flight 0\nnext number: 18\n"), std::string::npos)
        << plain.out;
    dir.write("not", "hello\n");
    const TorvekRun foreign = run_torvek(cwd.path.string(), {"--report", "--serial-file", dir.file("not")});
    EXPECT_EQ(foreign.code, 4);
    EXPECT_NE(foreign.err.find("not a torvek serial journal"), std::string::npos) << foreign.err;
}


// --- the page in a real browser ------------------------------------------------------

std::string chromium_path() {
    for (const char* p : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Chromium, headless, with a fresh profile and none of its own traffic going out; its log
// (console messages included) on stderr. Exit code, DOM or screenshot in DIR.
int browse(const TempDir& dir, const std::string& name, const std::string& page, const std::vector<std::string>& what) {
    std::vector<std::string> args = {chromium_path(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + dir.file(name + ".profile"), "--enable-logging=stderr",
                                     "--v=0", "--host-resolver-rules=MAP * ~NOTFOUND"};
    // Root (CI) gets no user namespace sandbox; an ordinary user keeps it.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), what.begin(), what.end());
    args.push_back("file://" + page);
    Process browser(dir, name, args);
    return browser.wait_exit(120);
}

// The browser's console lines (errors, and the refusals of the page's policy).
std::vector<std::string> console_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(":CONSOLE") != std::string::npos) lines.push_back(line);
    return lines;
}

// The page opens from its file with no console message and no request: its policy lets
// nothing load (a request would be refused and said in the console, which this browser is
// first shown to do), and it names nothing to load. The charts' numbers are in its text and
// a screenshot shows them in colour.
TEST(ReportPage, OpensInARealBrowserWithNoRequestAndShowsItsNumbers) {
    if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (scripts/test.sh installs it)";
    TwoLines lines;
    const TorvekRun html = lines.report({"--log", lines.dir.file("a.log"), "--log", lines.dir.file("b.log"), "--html",
                                         lines.dir.file("report.html")});
    ASSERT_EQ(html.code, 0) << html.err;
    const std::string page = lines.dir.read("report.html");

    // The check itself: a page under the same policy that asks for an image is refused, said.
    const TempDir& dir = lines.dir;
    const std::string policy = page.substr(page.find("<meta http-equiv=\"Content-Security-Policy\""));
    dir.write("asks.html", "<!DOCTYPE html><html><head>" + policy.substr(0, policy.find('>') + 1) +
                               "</head><body><img src=\"http://192.0.2.1/x.png\"></body></html>");
    ASSERT_EQ(browse(dir, "control", dir.file("asks.html"), {"--dump-dom"}), 0) << dir.read("control.err");
    const std::vector<std::string> refused = console_lines(dir.read("control.err"));
    ASSERT_FALSE(refused.empty()) << "this chromium does not log console messages: " << dir.read("control.err");
    EXPECT_NE(refused[0].find("Content Security Policy"), std::string::npos) << refused[0];

    // Nothing for it to load: no source, link, import or address but the page's own patterns.
    for (const char* loads : {"src=", "href=", "@import", "http:", "https:", "<script", "<link"})
        EXPECT_EQ(page.find(loads), std::string::npos) << loads;
    for (size_t at = page.find("url("); at != std::string::npos; at = page.find("url(", at + 1))
        EXPECT_EQ(page.compare(at, 5, "url(#"), 0) << page.substr(at, 40);

    ASSERT_EQ(browse(dir, "dom", dir.file("report.html"), {"--dump-dom"}), 0) << dir.read("dom.err");
    EXPECT_EQ(console_lines(dir.read("dom.err")), std::vector<std::string>{});
    const std::string dom = dir.read("dom.out");
    EXPECT_NE(dom.find("default-src 'none'"), std::string::npos);
    // Yield per station: the bar's own label and its table; failures by reason; the zone.
    const std::string host = this_host();
    EXPECT_NE(dom.find(">" + lines.a.ports[1] + " @ " + host + "</text>"), std::string::npos) << dom;
    EXPECT_NE(dom.find(">1 passed, 0 failed, 100.0%</text>"), std::string::npos) << dom;
    EXPECT_NE(dom.find(">0 passed, 1 failed, 0.0%</text>"), std::string::npos) << dom;
    const std::string totals = dom.substr(dom.find("<table id=\"totals\">"));
    EXPECT_EQ(totals.find("<tr><td class=\"n\">5</td><td class=\"n\">2</td><td class=\"n\">3</td><td class=\"n\">40.0%</td>"), totals.find("<tr><td")) << totals;
    EXPECT_NE(dom.find("<td>mismatch</td><td class=\"n\">2</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>no-contact</td><td class=\"n\">1</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>0020</td><td class=\"n\">"), std::string::npos) << dom;
    EXPECT_NE(dom.find(">zone 0000-01FF, bins of 32 bytes<"), std::string::npos) << dom;
    EXPECT_NE(dom.find("id=\"source\">logs " + lines.dir.file("a.log") + ", " + lines.dir.file("b.log") + "<"),
              std::string::npos);

    const std::string shot = dir.file("report.png");
    ASSERT_EQ(browse(dir, "shot", dir.file("report.html"), {"--screenshot=" + shot, "--window-size=1200,1600"}), 0)
        << dir.read("shot.err");
    EXPECT_EQ(console_lines(dir.read("shot.err")), std::vector<std::string>{});
    // Not blank: many colours, ink on a good part of it, the passed green, the failed
    // vermillion and the hours' blue each on whole bars or lines.
    Process look(dir, "look", {"/usr/bin/python3", TORVEK_SOURCE_DIR "/tests/support/png_colours.py", shot, "009E73",
                               "D55E00", "0072B2"});
    ASSERT_EQ(look.wait_exit(120), 0) << dir.read("look.err");
    std::map<std::string, double> seen;
    std::istringstream in(dir.read("look.out"));
    for (std::string key; in >> key;) in >> seen[key];
    EXPECT_GE(seen["colours"], 50) << dir.read("look.out");
    EXPECT_GE(seen["not_white"], 0.02) << dir.read("look.out");
    for (const char* colour : {"009E73", "D55E00", "0072B2"}) EXPECT_GE(seen[colour], 200) << colour;
    // The README's picture of the page is this run's.
    std::filesystem::copy_file(shot, TORVEK_BINARY_DIR "/report-page.png",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
