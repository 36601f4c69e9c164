// The serial numbers and the production record in PostgreSQL (--serial-db), against a real
// server the test starts (tests/support/pg_server.h): the store itself from several
// connections at once, then the real torvek binary on torvek-sim programmers: several
// "hosts" on one series, kill -9, the server restarted, the connection cut, the password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/serial_db.h"
#include "support/child_process.h"
#include "support/pg_server.h"
#include "support/tcp_proxy.h"

namespace {

using nlohmann::json;
const std::string BIN = TORVEK_BINARY_DIR;

#define REQUIRE_SERVER(server) \
    if (!(server).ready) GTEST_FAIL() << "no PostgreSQL server for the test: " << (server).why

std::vector<json> events_of(const std::string& out) {
    std::vector<json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
    return events;
}

std::vector<json> of_kind(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> picked;
    for (const json& e : events)
        if (e.at("event") == kind) picked.push_back(e);
    return picked;
}

// 512 bytes with 0E-0F left FFh for the serial number.
std::string firmware(int seed) {
    std::string s;
    for (int a = 0; a < 512; ++a) s += char((a * seed + seed / 3) & 0xFF);
    s[0x0E] = s[0x0F] = '\xFF';
    return s;
}

int serial_in(const std::string& image) {
    return image.size() < 0x10 ? -1 : uint8_t(image[0x0E]) * 256 + uint8_t(image[0x0F]);
}

std::set<int> column_set(const PgResult& r) {
    std::set<int> s;
    for (const PgRow& row : r.rows) s.insert(std::stoi(row[0].value_or("-1")));
    return s;
}

long count_of(const std::string& conninfo, const std::string& sql) {
    const PgResult r = PgServer::sql(conninfo, sql);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? std::stol(r.value()) : -1;
}

// --- the store, from the library ---------------------------------------------------------

SerialDbOptions options_for(const std::string& conninfo, uint32_t start = 100, uint32_t step = 1) {
    SerialDbOptions o;
    o.conninfo = conninfo;
    o.series = "s";
    o.start = start;
    o.step = step;
    o.wait_s = 5;
    return o;
}

struct StoreRun {
    TempDir dir{false};
    std::unique_ptr<SerialStore> store;
    std::vector<SerialLost> found;
    std::string why;
    int code = 0;
    StoreRun(SerialDbOptions o) {
        o.spool = dir.file("spool");
        store = serial_db_open(o, found, why, code);
    }
};

// Eight runs at once, each on its own connection, issue and settle on one series: every
// number goes to one chip, a number whose chip failed unwritten comes back, and at the end
// the numbers held are exactly the lowest ones of the grid.
TEST(SerialDbStore, RunsAtOnceNeverShareANumberAndGiveBackTheUnwrittenOnes) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("store_at_once");
    {
        StoreRun first(options_for(db, 100, 3));
        ASSERT_TRUE(first.store) << first.why;
    }
    std::mutex mutex;
    std::multiset<uint32_t> held;  // passed or burnt
    std::vector<uint32_t> given_back;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            StoreRun run(options_for(db, 100, 3));
            if (!run.store) return void(++failures);
            std::mt19937 random{uint32_t(t)};
            for (int i = 0; i < 40; ++i) {
                std::string why;
                const uint32_t n = run.store->issue(why, "/dev/tty" + std::to_string(t));
                if (n == SERIAL_NONE) return void(++failures);
                const int roll = int(random() % 10);
                const SerialFate fate = roll < 6 ? SerialFate::passed : roll < 8 ? SerialFate::burnt : SerialFate::unused;
                if (!run.store->settle(n, fate, nullptr)) ++failures;
                std::lock_guard<std::mutex> hold(mutex);
                if (fate == SerialFate::unused) given_back.push_back(n);
                else held.insert(n);
            }
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures, 0);
    EXPECT_EQ(held.size(), std::set<uint32_t>(held.begin(), held.end()).size()) << "a number held twice";
    // Held: the lowest numbers of the grid 100, 103, ...; a number below the highest held
    // that no chip holds is one whose chip gave it back last, and the lowest of those is next.
    const std::set<uint32_t> held_set(held.begin(), held.end());
    const std::set<uint32_t> back_set(given_back.begin(), given_back.end());
    std::optional<uint32_t> lowest_free;
    for (uint32_t n = 100; n <= *held_set.rbegin(); n += 3) {
        EXPECT_TRUE(held_set.count(n) || back_set.count(n)) << n << " was never given";
        if (!held_set.count(n) && !lowest_free) lowest_free = n;
    }
    SeriesState state;
    std::vector<SerialLost> found;
    std::string why;
    int code = 0;
    ASSERT_TRUE(serial_db_series(db, "s", state, found, why, code)) << why;
    EXPECT_EQ(state.next, lowest_free ? *lowest_free : *held_set.rbegin() + 3);
    for (uint32_t n : held_set) EXPECT_EQ(n % 3, 100 % 3) << "off the grid: " << n;
    for (uint32_t n : given_back) EXPECT_TRUE(held_set.count(n) || (state.next && n >= *state.next)) << n;
    EXPECT_EQ(state.passed + state.failed, 8 * 40);
    EXPECT_EQ(state.in_flight, 0);
    EXPECT_EQ(state.unknown, 0);
    EXPECT_EQ(long(state.passed_serials.size()), state.passed);
    // Each row's chip record is there, with the number only when the chip holds it.
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips"), 8 * 40);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips WHERE serial IS NULL AND NOT passed"),
              long(given_back.size()));
}

// A run that dies leaves its numbers issued with its lock gone: the next run marks them
// unknown and says so once; a live run's numbers (its lock held) are left alone, however
// long it takes.
TEST(SerialDbStore, ADeadRunsNumbersBecomeUnknownOnceAndALiveOnesStayItsOwn) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("store_dead");
    auto slow = std::make_unique<StoreRun>(options_for(db));
    ASSERT_TRUE(slow->store) << slow->why;
    std::string why;
    EXPECT_EQ(slow->store->issue(why, "/dev/slow0"), 100u);
    EXPECT_EQ(slow->store->issue(why, "/dev/slow1"), 101u);

    StoreRun other(options_for(db));
    ASSERT_TRUE(other.store) << other.why;
    EXPECT_TRUE(other.found.empty()) << "a slow run taken for dead";
    EXPECT_EQ(other.store->issue(why, "/dev/other"), 102u);
    ASSERT_TRUE(other.store->settle(102, SerialFate::passed, nullptr));

    slow.reset();  // its connection ends without a word, as at kill -9
    StoreRun next(options_for(db));
    ASSERT_TRUE(next.store) << next.why;
    ASSERT_EQ(next.found.size(), 2u);
    std::sort(next.found.begin(), next.found.end(), [](auto& a, auto& b) { return a.number < b.number; });
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(next.found[0], (SerialLost{100, "/dev/slow0", host}));
    EXPECT_EQ(next.found[1], (SerialLost{101, "/dev/slow1", host}));
    EXPECT_EQ(next.store->issue(why, "/dev/next"), 103u);  // never 100 or 101

    StoreRun after(options_for(db));
    ASSERT_TRUE(after.store) << after.why;
    EXPECT_TRUE(after.found.empty()) << "reported twice";
    SeriesState state;
    int code = 0;
    std::vector<SerialLost> found;
    ASSERT_TRUE(serial_db_series(db, "s", state, found, why, code)) << why;
    EXPECT_EQ(state.unknown, 2);
    EXPECT_EQ(state.in_flight, 1);  // 103, of a live run
    EXPECT_TRUE(found.empty());
}

// The server ends the run's connection (a restart): the run connects again, takes its
// lock again and goes on; an outcome it could not write waits in the spool until then.
TEST(SerialDbStore, AConnectionEndedByTheServerIsTakenUpAgain) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("store_reconnect");
    StoreRun run(options_for(db));
    ASSERT_TRUE(run.store) << run.why;
    std::string why;
    ASSERT_EQ(run.store->issue(why, "/dev/a"), 100u);
    auto terminate = [&] {
        EXPECT_TRUE(PgServer::sql(server.socket_conninfo(),
                                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                                  "'store_reconnect' AND application_name = 'torvek'")
                        .ok);
    };
    terminate();
    EXPECT_TRUE(run.store->settle(100, SerialFate::passed, nullptr));
    terminate();
    EXPECT_EQ(run.store->issue(why, "/dev/a"), 101u) << why;
    // The run's lock is its own again: another run does not take it for dead.
    StoreRun other(options_for(db));
    ASSERT_TRUE(other.store) << other.why;
    EXPECT_TRUE(other.found.empty());
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_numbers WHERE serial = 100 AND state = 'passed'"), 1);
}

TEST(SerialDbStore, TheSchemaIsUpgradedInOneTransactionAndANewerOneRefused) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("store_schema");
    std::string why;
    int code = 0;
    ASSERT_TRUE(serial_db_schema(db, 1, why, code)) << why;
    EXPECT_EQ(count_of(db, "SELECT version FROM torvek_schema"), 1);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM pg_indexes WHERE indexname = 'torvek_chips_serial'"), 0);
    {
        StoreRun run(options_for(db));
        ASSERT_TRUE(run.store) << run.why;
    }
    EXPECT_EQ(count_of(db, "SELECT version FROM torvek_schema"), SERIAL_DB_SCHEMA_VERSION);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM pg_indexes WHERE indexname = 'torvek_chips_serial'"), 1);

    ASSERT_TRUE(PgServer::sql(db, "UPDATE torvek_schema SET version = 99").ok);
    StoreRun newer(options_for(db));
    EXPECT_FALSE(newer.store);
    EXPECT_EQ(newer.code, 2);
    EXPECT_NE(newer.why.find("newer"), std::string::npos) << newer.why;
}

// Where outcomes wait when they cannot be written: beside the log, else in the user's state
// folder (made if missing), one spool a series, its name from the series' letters only.
TEST(SerialDbStore, TheSpoolLivesBesideTheLogOrInTheStateFolder) {
    TempDir dir(false);
    std::string why;
    EXPECT_EQ(serial_db_spool_path("/var/log/burn.log", "x", why), "/var/log/burn.log.db-spool");
    const char* before = std::getenv("XDG_STATE_HOME");
    const std::string saved = before ? before : "";
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    EXPECT_EQ(serial_db_spool_path("", "BRD-2.4/2027 a", why), dir.file("state") + "/torvek/db-spool-BRD-2_4_2027_a") << why;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("state") + "/torvek"));
    if (before) setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
}

// --- the real binary on emulated programmers -----------------------------------------------

// One bench PC: its programmers (an emulator process each), its folder for the log, the
// spool and the events.
struct Host {
    const TempDir& dir;
    std::string name;
    std::vector<std::unique_ptr<Process>> sims;
    std::vector<std::string> ports, images;

    Host(const TempDir& d, const std::string& n) : dir(d), name(n) {}
    void add_station(std::vector<std::string> faults = {}) {
        const std::string id = name + "-" + std::to_string(sims.size() + 1);
        std::vector<std::string> args = {BIN + "/torvek-sim", "--chip", "Z86E02", "--link", dir.file("com" + id),
                                         "--image", dir.file("chip" + id)};
        args.insert(args.end(), faults.begin(), faults.end());
        sims.push_back(std::make_unique<Process>(dir, "sim" + id, args));
        ASSERT_TRUE(wait_for_link(dir.file("com" + id)));
        ports.push_back(dir.file("com" + id));
        images.push_back("chip" + id);
    }
    std::vector<std::string> args(const std::string& conninfo, const std::vector<std::string>& rest) const {
        std::vector<std::string> a = {BIN + "/torvek"};
        for (const auto& p : ports) a.insert(a.end(), {"--port", p});
        a.insert(a.end(), {"--chip", "Z86E02", "--serial-db", conninfo, "--json", "--log", dir.file(name + ".log")});
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    std::string chip(size_t i) const { return dir.read(images[i]).substr(0, 512); }
    // A new blank chip in every programmer.
    bool fresh_chips() {
        for (auto& sim : sims) kill(sim->pid, SIGUSR1);
        for (size_t i = 0; i < sims.size(); ++i) {
            int tries = 0;
            while (chip(i) != std::string(512, '\xFF') && ++tries < 500)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (tries >= 500) return false;
        }
        return true;
    }
    // Waits for the emulator to have saved the chip that holds NUMBER.
    bool chip_holds(size_t i, int number) const {
        for (int tries = 0; tries < 300; ++tries) {
            if (serial_in(chip(i)) == number) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

struct ChipSeen {
    std::string host, port;
    int serial = -1;
    bool passed = false, used = false, holds = false;
};

// Four hosts with four stations each, all on one series at once, round after round: no
// number passes twice, each passed chip holds its own, the numbers of chips that failed
// before their write are given again, and the report's figures are the chips'.
TEST(SerialDbRun, FourHostsOfFourStationsShareOneSeries) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("four_hosts");
    TempDir dir;
    dir.write("fw.bin", firmware(7));
    constexpr int HOSTS = 4, RUNS = 4;
    std::vector<std::unique_ptr<Host>> hosts;
    for (int h = 0; h < HOSTS; ++h) {
        hosts.push_back(std::make_unique<Host>(dir, "h" + std::to_string(h)));
        hosts.back()->add_station();
        hosts.back()->add_station();
        hosts.back()->add_station({"--stuck", "0x05=0x00"});  // fails before the number's cells
        hosts.back()->add_station(h % 2 ? std::vector<std::string>{"--stuck", "0x30=0x00"}  // after them: burnt
                                        : std::vector<std::string>{});
    }
    std::vector<std::vector<ChipSeen>> seen(HOSTS);
    std::vector<std::string> problems(HOSTS);
    std::vector<std::thread> threads;
    for (int h = 0; h < HOSTS; ++h)
        threads.emplace_back([&, h] {
            Host& host = *hosts[size_t(h)];
            for (int r = 0; r < RUNS; ++r) {
                const std::string name = host.name + "-run" + std::to_string(r);
                Process run(dir, name, host.args(db, {"--write", dir.file("fw.bin"), "--serial", "E:1000"}));
                const int code = run.wait_exit(120);
                if (code != 6) problems[size_t(h)] += name + " exit " + std::to_string(code) + ": " + dir.read(name + ".err");
                for (const json& c : of_kind(events_of(dir.read(name + ".out")), "chip")) {
                    ChipSeen s{host.name, c.at("port"), c.at("serial").get<int>(), c.at("passed"), c.at("serial_used")};
                    const size_t i = size_t(std::find(host.ports.begin(), host.ports.end(), s.port) - host.ports.begin());
                    s.holds = s.passed && i < host.ports.size() && host.chip_holds(i, s.serial);
                    seen[size_t(h)].push_back(s);
                }
                if (!host.fresh_chips()) problems[size_t(h)] += "no fresh chips; ";
            }
        });
    for (auto& t : threads) t.join();
    for (const std::string& p : problems) EXPECT_EQ(p, "");

    std::map<int, int> passed;
    std::set<int> burnt, given_back;
    long chips = 0, chips_passed = 0;
    for (const auto& list : seen)
        for (const ChipSeen& s : list) {
            ++chips;
            if (s.passed) {
                ++chips_passed;
                ++passed[s.serial];
                EXPECT_TRUE(s.holds) << s.port << " #" << s.serial;
            } else if (s.used) {
                EXPECT_TRUE(burnt.insert(s.serial).second) << "burnt twice: " << s.serial;
            } else {
                given_back.insert(s.serial);
            }
        }
    EXPECT_EQ(chips, HOSTS * RUNS * 4);
    for (const auto& [n, times] : passed) {
        EXPECT_EQ(times, 1) << "number " << n << " passed " << times << " times";
        EXPECT_FALSE(burnt.count(n)) << n;
    }
    // The report, from the binary.
    Process report(dir, "report", {BIN + "/torvek", "--report", "--serial-db", db, "--series", "default", "--json"});
    ASSERT_EQ(report.wait_exit(), 0) << dir.read("report.err");
    const json state = json::parse(dir.read("report.out"));
    EXPECT_EQ(state.at("passed"), chips_passed);
    EXPECT_EQ(state.at("failed"), chips - chips_passed);
    EXPECT_EQ(state.at("unknown"), 0);
    EXPECT_EQ(state.at("in_flight"), 0);
    std::vector<int> passed_serials;
    for (const auto& [n, times] : passed) passed_serials.push_back(n);
    EXPECT_EQ(state.at("passed_serials"), json(passed_serials));
    // Every number given back went to another chip, or is free and at or after the next.
    const int next = state.at("next").get<int>();
    for (int n : given_back) EXPECT_TRUE(passed.count(n) || burnt.count(n) || n >= next) << n;
    // No gap: every number below the next is in a chip.
    for (int n = 1000; n < next; ++n) EXPECT_TRUE(passed.count(n) || burnt.count(n)) << n;
    EXPECT_EQ(state.at("stations").size(), size_t(HOSTS * 4));
    // Every chip is a row of the record, with its station and result words.
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips"), chips);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips WHERE passed AND crc_otp IS NOT NULL AND "
                           "fw_sum IS NOT NULL AND result LIKE 'write=passed%' AND ended >= started"),
              chips_passed);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips WHERE reason = 'mismatch@0005' AND address = 5 "
                           "AND serial IS NULL"),
              long(HOSTS * RUNS));
}

// Two benches, each with two good stations, a stuck cell past the number's and a silent
// programmer, logging and recording the same chips: the report from the database gives
// the logs' figures, the series' keys beside them, and a page that names its source.
TEST(SerialDbRun, TheReportFromTheDatabaseGivesTheLogsFigures) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("report_both");
    TempDir dir;
    dir.write("fw.bin", firmware(3));
    constexpr int BENCHES = 2, RUNS = 2;
    std::vector<std::unique_ptr<Host>> benches;
    long passed = 0, chips = 0;
    for (int b = 0; b < BENCHES; ++b) {
        benches.push_back(std::make_unique<Host>(dir, "b" + std::to_string(b)));
        Host& bench = *benches.back();
        bench.add_station();
        bench.add_station();
        bench.add_station({"--stuck", "0x30=0x00"});
        bench.add_station({"--silent"});
        for (int r = 0; r < RUNS; ++r) {
            const std::string name = bench.name + "-run" + std::to_string(r);
            Process run(dir, name, bench.args(db, {"--write", dir.file("fw.bin"), "--serial", "E:500"}));
            const int code = run.wait_exit(120);
            EXPECT_NE(code, 0) << dir.read(name + ".err");
            EXPECT_NE(code, 2) << dir.read(name + ".err");
            for (const json& c : of_kind(events_of(dir.read(name + ".out")), "chip")) {
                ++chips;
                passed += c.at("passed").get<bool>();
            }
            ASSERT_TRUE(bench.fresh_chips());
        }
    }
    auto report = [&](const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {BIN + "/torvek", "--report"});
        Process p(dir, name, args);
        EXPECT_EQ(p.wait_exit(), 0) << dir.read(name + ".err");
        return json::parse(dir.read(name + ".out"), nullptr, false);
    };
    const json logs = report("logs", {"--log", dir.file("b0.log"), "--log", dir.file("b1.log"), "--json"});
    const json base = report("base", {"--serial-db", db, "--json"});
    ASSERT_TRUE(logs.is_object() && base.is_object());
    EXPECT_EQ(base.at("passed"), passed);
    EXPECT_EQ(base.at("failed"), chips - passed);
    EXPECT_EQ(base.at("stations").size(), size_t(BENCHES * 4));
    EXPECT_EQ(base.at("addresses").value("0030", 0), BENCHES * RUNS) << base.at("addresses");
    EXPECT_GE(base.at("failures").size(), 2u) << base.at("failures");
    for (const char* key : {"chips", "passed", "failed", "stations", "firmware", "failures", "addresses", "zone",
                            "per_hour", "serials", "unknown", "passed_serials", "unknown_serials"})
        EXPECT_EQ(base.at(key), logs.at(key)) << key;
    ASSERT_EQ(base.at("failed_chips").size(), logs.at("failed_chips").size());
    std::multiset<std::string> failed_base, failed_logs;
    for (const json& c : base.at("failed_chips")) failed_base.insert(c.at("serial").dump() + c.at("result").dump() + c.at("port").dump() + c.at("address").dump());
    for (const json& c : logs.at("failed_chips")) failed_logs.insert(c.at("serial").dump() + c.at("result").dump() + c.at("port").dump() + c.at("address").dump());
    EXPECT_EQ(failed_base, failed_logs);
    // The series' own keys, the same values its report gave before.
    EXPECT_EQ(base.at("series"), "default");
    EXPECT_EQ(base.at("start"), 500);
    EXPECT_EQ(base.at("step"), 1);
    EXPECT_EQ(base.at("in_flight"), 0);
    EXPECT_TRUE(base.at("next").is_number());
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_numbers WHERE state = 'passed'"), passed);

    // Narrowed: nothing after the last chip, everything from the first one.
    const json later = report("later", {"--serial-db", db, "--json", "--since", "2999-01-01T00:00:00Z"});
    EXPECT_EQ(later.at("chips"), 0);
    EXPECT_EQ(later.at("series"), "default");
    const std::string first = logs.at("first");
    const json from_first = report("from_first", {"--serial-db", db, "--json", "--since", first, "--until", "2999-01-01T00:00:00Z"});
    EXPECT_EQ(from_first.at("chips"), base.at("chips"));

    // The page names the database and the series.
    Process page(dir, "page", {BIN + "/torvek", "--report", "--serial-db", db, "--html", dir.file("report.html")});
    ASSERT_EQ(page.wait_exit(), 0) << dir.read("page.err");
    const std::string html = dir.read("report.html");
    EXPECT_NE(html.find("database "), std::string::npos);
    EXPECT_NE(html.find("series default"), std::string::npos);
    EXPECT_EQ(html.find("password"), std::string::npos);
}

// kill -9 of a host in the middle of a chip, at many moments: the numbers it had in flight
// become unknown (said once by the next run), are never given again, and every chip that
// had passed before the kill keeps its record.
TEST(SerialDbRun, AKilledHostsNumbersBecomeUnknownAndNoPassedRecordIsLost) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("killed");
    TempDir dir;
    dir.write("fw.bin", firmware(5));
    Host host(dir, "k");
    host.add_station();                   // quick: passes before the kill
    host.add_station({"--line-timing"});  // at 9600 baud: under way when it comes
    std::mt19937 random(20270102);
    std::set<int> unknown_so_far;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "killed" + std::to_string(round);
        {
            Process run(dir, name, host.args(db, {"--write", dir.file("fw.bin"), "--serial", "E:1"}));
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 900));
            kill(run.pid, SIGKILL);
            EXPECT_EQ(run.wait_exit(), 128 + SIGKILL);
        }
        // Every chip the killed run passed is in the record, with the number its chip holds.
        const std::vector<json> events = events_of(dir.read(name + ".out"));
        for (const json& c : of_kind(events, "chip")) {
            if (!c.at("passed").get<bool>()) continue;
            const int n = c.at("serial");
            EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips WHERE passed AND serial = " + std::to_string(n)), 1);
            EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_numbers WHERE state = 'passed' AND serial = " +
                                       std::to_string(n)),
                      1);
        }
        const std::set<int> in_flight =
            column_set(PgServer::sql(db, "SELECT serial FROM torvek_numbers WHERE state = 'issued'"));
        // The next run reports them, once, and gives them to no chip.
        ASSERT_TRUE(host.fresh_chips());
        const std::string after = name + "-after";
        Process next(dir, after, host.args(db, {"--blank", "--write", dir.file("fw.bin"), "--serial", "E:1"}));
        EXPECT_EQ(next.wait_exit(120), 0) << dir.read(after + ".err");
        std::set<int> said;
        for (const json& u : of_kind(events_of(dir.read(after + ".out")), "serial_unknown"))
            EXPECT_TRUE(said.insert(u.at("serial").get<int>()).second) << u;
        EXPECT_EQ(said, in_flight);
        for (const json& c : of_kind(events_of(dir.read(after + ".out")), "chip")) {
            EXPECT_FALSE(in_flight.count(c.at("serial").get<int>())) << c;
            EXPECT_FALSE(unknown_so_far.count(c.at("serial").get<int>())) << c;
        }
        unknown_so_far.insert(in_flight.begin(), in_flight.end());
        EXPECT_EQ(column_set(PgServer::sql(db, "SELECT serial FROM torvek_numbers WHERE state = 'unknown'")),
                  unknown_so_far);
        ASSERT_TRUE(host.fresh_chips());
    }
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM (SELECT serial FROM torvek_numbers WHERE state <> 'failed' GROUP BY "
                           "serial HAVING count(*) > 1) AS twice"),
              0);
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads FILE until TEXT shows in it COUNT times (or the time is up).
bool wait_for_text(const TempDir& dir, const std::string& file, const std::string& text, int count = 1,
                   int limit_ms = 60000) {
    for (int i = 0; i < limit_ms / 10; ++i) {
        if (occurrences(dir.read(file), text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until the database has N rows of numbers (the tables may not be there yet).
void wait_for_numbers(const std::string& db, long n) {
    for (int i = 0; i < 3000; ++i) {
        const PgResult r = PgServer::sql(db, "SELECT count(*) FROM torvek_numbers");
        if (r.ok && std::stol(r.value()) >= n) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The server stopped while a chip is under way and started again: the chip's outcome waits
// in the spool, the run waits for the server, delivers it and goes on to the next chip.
TEST(SerialDbRun, TheServerRestartedMidRunTheRunCarriesOn) {
    PgServer server;
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("restart");
    TempDir dir;
    dir.write("fw.bin", firmware(3));
    Host host(dir, "r");
    host.add_station({"--line-timing"});
    Process run(dir, "run", host.args(db, {"--write", dir.file("fw.bin"), "--serial", "E:1", "--repeat"}),
                {"TORVEK_DB_WAIT=60"}, true);
    wait_for_numbers(db, 1);
    server.stop();
    ASSERT_TRUE(wait_for_text(dir, "run.err", "next chip: Enter")) << dir.read("run.err");
    EXPECT_NE(dir.read("run.err").find("kept in " + dir.file("r.log.db-spool")), std::string::npos) << dir.read("run.err");
    EXPECT_NE(dir.read("r.log.db-spool").find("\"passed\":true"), std::string::npos);
    ASSERT_TRUE(host.fresh_chips());
    run.type("\n");
    ASSERT_TRUE(wait_for_text(dir, "run.err", "waiting up to 60 s")) << dir.read("run.err");
    ASSERT_TRUE(server.start()) << server.why;
    ASSERT_TRUE(wait_for_text(dir, "run.err", "the run goes on")) << dir.read("run.err");
    ASSERT_TRUE(wait_for_text(dir, "run.err", "next chip: Enter", 2)) << dir.read("run.err");
    run.type("q\n");
    EXPECT_EQ(run.wait_exit(), 0) << dir.read("run.err");
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_numbers WHERE state = 'passed'"), 2);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips WHERE passed"), 2);
    EXPECT_EQ(dir.read("r.log.db-spool"), "");
}

// The connection cut (a proxy between the run and the server): an outcome goes to the
// spool; back within the wait, the run goes on; cut for good, the run stops (exit 5) naming
// the spool, and the next run delivers it.
TEST(SerialDbRun, TheConnectionCutSpoolsWaitsAndResumesOrStops) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("cut");
    TcpProxy proxy(server.port);
    const std::string via = server.tcp_conninfo("cut", proxy.port());
    TempDir dir;
    dir.write("fw.bin", firmware(4));
    Host host(dir, "c");
    host.add_station({"--line-timing"});
    Process run(dir, "run", host.args(via, {"--write", dir.file("fw.bin"), "--serial", "E:1", "--repeat"}),
                {"TORVEK_DB_WAIT=4"}, true);
    // Cut in the middle of the first chip, back before the next one is asked for.
    wait_for_numbers(db, 1);
    proxy.cut();
    ASSERT_TRUE(wait_for_text(dir, "run.err", "next chip: Enter")) << dir.read("run.err");
    EXPECT_NE(dir.read("run.err").find("kept in"), std::string::npos) << dir.read("run.err");
    proxy.resume();
    ASSERT_TRUE(host.fresh_chips());
    run.type("\n");
    wait_for_numbers(db, 2);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_numbers WHERE serial = 1 AND state = 'passed'"), 1)
        << "the spool was not delivered when the database came back";
    // Cut for good during the second chip: its outcome waits in the spool, the third chip
    // never starts, the run stops after its wait.
    proxy.cut();
    ASSERT_TRUE(wait_for_text(dir, "run.err", "next chip: Enter", 2));
    ASSERT_TRUE(host.fresh_chips());
    const std::string before = host.chip(0);
    run.type("\n");
    EXPECT_EQ(run.wait_exit(), 5) << dir.read("run.err");
    const std::string err = dir.read("run.err");
    EXPECT_NE(err.find("the serial database cannot be reached"), std::string::npos) << err;
    EXPECT_NE(err.find("kept in " + dir.file("c.log.db-spool")), std::string::npos) << err;
    EXPECT_EQ(host.chip(0), before) << "a chip was started without its number recorded";
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_numbers WHERE serial = 2 AND state = 'passed'"), 0);
    EXPECT_NE(dir.read("c.log.db-spool"), "");
    // The next run delivers the spool before anything else.
    proxy.resume();
    ASSERT_TRUE(host.fresh_chips());
    Process next(dir, "next", host.args(via, {"--write", dir.file("fw.bin"), "--serial", "E:1"}));
    next.wait_exit();
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_numbers WHERE serial = 2 AND state = 'passed'"), 1)
        << dir.read("next.err");
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips WHERE passed"), 3);
    EXPECT_EQ(dir.read("c.log.db-spool"), "");
}

// A run's last chip whose outcome cannot be written: the run waits for the database before
// it ends, and delivers it once the connection is back.
TEST(SerialDbRun, TheLastOutcomeWaitsForTheDatabaseBeforeTheRunEnds) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("last");
    TcpProxy proxy(server.port);
    TempDir dir;
    dir.write("fw.bin", firmware(12));
    Host host(dir, "l");
    host.add_station({"--line-timing"});
    Process run(dir, "run", host.args(server.tcp_conninfo("last", proxy.port()),
                                      {"--write", dir.file("fw.bin"), "--serial", "E:1"}),
                {"TORVEK_DB_WAIT=60"});
    wait_for_numbers(db, 1);
    proxy.cut();
    ASSERT_TRUE(wait_for_text(dir, "run.err", "waiting up to 60 s")) << dir.read("run.err");
    EXPECT_NE(dir.read("l.log.db-spool"), "");
    proxy.resume();
    EXPECT_EQ(run.wait_exit(), 0) << dir.read("run.err");
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips WHERE passed AND serial = 1"), 1);
    EXPECT_EQ(dir.read("l.log.db-spool"), "");
}

// What a run is refused before any byte goes on the wire, and with which exit code.
TEST(SerialDbRun, RefusedBeforeTheFirstChip) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("refused");
    TempDir dir;
    dir.write("fw.bin", firmware(2));
    Host host(dir, "x");
    host.add_station();
    // A series whose grid is fixed, with a number issued.
    {
        Process first(dir, "first", host.args(db, {"--write", dir.file("fw.bin"), "--serial", "E:10:2", "--series", "p"}));
        ASSERT_EQ(first.wait_exit(), 0) << dir.read("first.err");
        ASSERT_TRUE(host.fresh_chips());
    }
    const int closed_port = free_tcp_port();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"--serial", "E:10", "--serial-file", dir.file("j"), "--serial-db", db}, 2, "give one"},
        {{"--serial-db", db}, 2, "--serial-db goes with --serial"},
        {{"--serial", "E:10:3", "--serial-db", db, "--series", "p"}, 2, "steps of 2, the command line in 3"},
        {{"--serial", "E:12:2", "--serial-db", db, "--series", "p"}, 2, "starts at 10 and has issued numbers"},
        {{"--serial", "E:1", "--serial-db", "host=127.0.0.1 port=" + std::to_string(closed_port) + " dbname=x"}, 5,
         "Connection refused"},
        {{"--serial", "E:1", "--serial-db", "postgresql://nobody@[bad"}, 2, "--serial-db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {BIN + "/torvek", "--port", host.ports[0], "--chip", "Z86E02", "--write",
                                         dir.file("fw.bin")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process run(dir, "case", args);
        EXPECT_EQ(run.wait_exit(), c.code) << dir.read("case.err");
        EXPECT_NE(dir.read("case.err").find(c.says), std::string::npos) << dir.read("case.err");
        EXPECT_EQ(host.chip(0), std::string(512, '\xFF')) << "the chip was touched";
    }
    // A role that may not create the tables is told so.
    const std::string empty = server.fresh_database("refused_empty");
    ASSERT_TRUE(PgServer::sql(server.socket_conninfo(), "DROP ROLE IF EXISTS plain").ok);
    ASSERT_TRUE(PgServer::sql(server.socket_conninfo(), "CREATE ROLE plain LOGIN").ok);
    Process plain(dir, "plain", host.args(empty + " user=plain", {"--write", dir.file("fw.bin"), "--serial", "E:1"}));
    EXPECT_EQ(plain.wait_exit(), 2) << dir.read("plain.err");
    EXPECT_NE(dir.read("plain.err").find("may not create"), std::string::npos) << dir.read("plain.err");
    EXPECT_EQ(host.chip(0), std::string(512, '\xFF'));
}

// The password of the connection string is in no output: not stderr (-v echoes the
// string), not the events, not the log, not an error, not the spool.
TEST(SerialDbRun, ThePasswordAppearsNowhere) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    server.fresh_database("secret");
    TempDir dir;
    dir.write("fw.bin", firmware(6));
    Host host(dir, "p");
    host.add_station();
    const std::string password = PgServer::PASSWORD;
    const std::string uri = "postgresql://" + std::string(PgServer::USER) + ":" + password + "@127.0.0.1:" +
                            std::to_string(server.port) + "/secret";
    const std::string closed = "host=127.0.0.1 port=" + std::to_string(free_tcp_port()) + " password=" + password;
    const std::string wrong = "postgresql://" + std::string(PgServer::USER) + ":" + password + "x@127.0.0.1:" +
                              std::to_string(server.port) + "/secret";
    const std::string bad = "password=" + password + " host='unterminated";
    struct Case {
        std::string conninfo;
        int code;
    } cases[] = {{uri, 0}, {closed, 5}, {wrong, 5}, {bad, 2}};
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "run" + std::to_string(i++);
        SCOPED_TRACE(name);
        Process run(dir, name, host.args(c.conninfo, {"-v", "--write", dir.file("fw.bin"), "--serial", "E:1"}));
        EXPECT_EQ(run.wait_exit(), c.code) << dir.read(name + ".err");
        EXPECT_FALSE(dir.read(name + ".err").empty());
        for (const std::string& f : {name + ".out", name + ".err", std::string("p.log"), std::string("p.log.db-spool")})
            EXPECT_EQ(dir.read(f).find(password), std::string::npos) << f << ": " << dir.read(f);
        ASSERT_TRUE(host.fresh_chips());
    }
    EXPECT_NE(dir.read("run0.err").find("password='***'"), std::string::npos) << dir.read("run0.err");
    // The start event names the database, masked, and the series.
    const json start = events_of(dir.read("run0.out")).front();
    EXPECT_EQ(start.at("serial").at("series"), "default") << start;
    EXPECT_NE(start.at("serial").at("db").get<std::string>().find("password='***'"), std::string::npos) << start;
    Process report(dir, "report", {BIN + "/torvek", "--report", "--serial-db", closed});
    EXPECT_EQ(report.wait_exit(), 5);
    EXPECT_EQ(dir.read("report.err").find(password), std::string::npos) << dir.read("report.err");
}

// The least-privilege role of the README runs a bench: it allocates, settles and records,
// once the owner has made the tables.
TEST(SerialDbRun, TheReadmesBenchRoleIsEnough) {
    PgServer& server = shared_pg_server();
    REQUIRE_SERVER(server);
    const std::string db = server.fresh_database("least");
    std::ifstream in(std::string(TORVEK_SOURCE_DIR) + "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), {});
    const std::string begin = "```sql\n-- the bench role\n";
    const size_t at = readme.find(begin);
    ASSERT_NE(at, std::string::npos) << "the README has no bench role";
    const std::string sql = readme.substr(at + 7, readme.find("```", at + begin.size()) - at - 7);
    std::string why;
    int code = 0;
    ASSERT_TRUE(serial_db_schema(db, SERIAL_DB_SCHEMA_VERSION, why, code)) << why;
    PgServer::sql(server.socket_conninfo(), "DROP OWNED BY bench");
    PgServer::sql(server.socket_conninfo(), "DROP ROLE IF EXISTS bench");
    // The README's statements one by one (the password is the README's placeholder).
    std::istringstream statements(sql);
    for (std::string s; std::getline(statements, s, ';');) {
        if (s.find_first_not_of(" \n") == std::string::npos) continue;
        const PgResult r = PgServer::sql(db, s);
        ASSERT_TRUE(r.ok) << s << ": " << r.error;
    }
    TempDir dir;
    dir.write("fw.bin", firmware(8));
    Host host(dir, "b");
    host.add_station();
    host.add_station({"--stuck", "0x05=0x00"});
    Process run(dir, "run", host.args(db + " user=bench", {"--write", dir.file("fw.bin"), "--serial", "E:1"}));
    EXPECT_EQ(run.wait_exit(), 6) << dir.read("run.err");
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM torvek_chips"), 2) << dir.read("run.err");
    // It may not change the schema, nor delete a record.
    EXPECT_FALSE(PgServer::sql(db + " user=bench", "DELETE FROM torvek_chips").ok);
    EXPECT_FALSE(PgServer::sql(db + " user=bench", "DROP TABLE torvek_chips").ok);
    // The README's queries run on the record and find these chips.
    int queries = 0;
    for (size_t q = readme.find("```sql\n-- query:"); q != std::string::npos; q = readme.find("```sql\n-- query:", q + 1)) {
        const size_t from = q + 7, to = readme.find("```", from);
        std::string query = readme.substr(from, to - from);
        for (size_t at = query.find("n.serial = 1005"); at != std::string::npos; at = std::string::npos)
            query.replace(at, 15, "n.serial = 1");
        const PgResult r = PgServer::sql(db, query);
        EXPECT_TRUE(r.ok) << query << r.error;
        EXPECT_FALSE(r.rows.empty()) << query;
        ++queries;
    }
    EXPECT_EQ(queries, 3);
}

// A network namespace of the test's, gone with it.
struct Netns {
    std::string name;
    bool made = false;
    explicit Netns(const std::string& n) : name(n) {
        made = std::system(("ip netns add " + name + " 2>/dev/null").c_str()) == 0 &&
               std::system(("ip -n " + name + " link set lo up").c_str()) == 0;
    }
    ~Netns() {
        if (made) std::system(("ip netns del " + name).c_str());
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
};

// A link between two namespaces: A's end at 10.201.NET.2, the server's at 10.201.NET.1.
bool link_up(const Netns& host, const Netns& server, int net) {
    const std::string a = "tvh" + std::to_string(net) + "-" + std::to_string(getpid() % 100000);
    const std::string b = "tvs" + std::to_string(net) + "-" + std::to_string(getpid() % 100000);
    const std::string n = std::to_string(net);
    for (const std::string& c : {"ip link add " + a + " type veth peer name " + b, "ip link set " + a + " netns " + host.name,
                                 "ip link set " + b + " netns " + server.name,
                                 "ip -n " + host.name + " addr add 10.201." + n + ".2/24 dev " + a,
                                 "ip -n " + server.name + " addr add 10.201." + n + ".1/24 dev " + b,
                                 "ip -n " + host.name + " link set " + a + " up",
                                 "ip -n " + server.name + " link set " + b + " up"})
        if (std::system(c.c_str()) != 0) return false;
    return true;
}

// Two hosts, each in a network namespace of its own, reach the server in a third over their
// own links only: one series, no number twice, the report names both hosts' stations.
TEST(SerialDbRun, TwoHostsInTheirOwnNetworkNamespaces) {
    if (!running_as_root()) GTEST_SKIP() << "network namespaces need root (ip netns add)";
    const std::string tag = std::to_string(getpid());
    Netns server_ns("tvdb-s" + tag), a_ns("tvdb-a" + tag), b_ns("tvdb-b" + tag);
    if (!server_ns.made || !a_ns.made || !b_ns.made) GTEST_SKIP() << "ip netns add failed: no network namespaces here";
    ASSERT_TRUE(link_up(a_ns, server_ns, 1));
    ASSERT_TRUE(link_up(b_ns, server_ns, 2));
    PgServer server({"10.201.1.1,10.201.2.1", server_ns.name, "10.201.0.0/16"});
    REQUIRE_SERVER(server);
    server.fresh_database("netns");
    TempDir dir;
    dir.write("fw.bin", firmware(9));
    const std::string via_a = "host=10.201.1.1 port=" + std::to_string(server.port) + " user=torvek password=" +
                              PgServer::PASSWORD + " dbname=netns";
    const std::string via_b = "host=10.201.2.1 port=" + std::to_string(server.port) + " user=torvek password=" +
                              PgServer::PASSWORD + " dbname=netns";
    Host a(dir, "a"), b(dir, "b");
    for (Host* h : {&a, &b}) {
        h->add_station();
        h->add_station();
    }
    auto in_ns = [](const Netns& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "ip", "netns", "exec", ns.name});
        return args;
    };
    // The server is not on the hosts' own loopback: only the link reaches it.
    {
        Process lone(dir, "lone", in_ns(a_ns, a.args("host=127.0.0.1 port=" + std::to_string(server.port) + " dbname=netns",
                                                     {"--write", dir.file("fw.bin"), "--serial", "E:1"})));
        EXPECT_EQ(lone.wait_exit(), 5) << dir.read("lone.err");
    }
    std::set<int> numbers;
    long chips = 0;
    for (int round = 0; round < 3; ++round) {
        Process run_a(dir, "a" + std::to_string(round), in_ns(a_ns, a.args(via_a, {"--write", dir.file("fw.bin"), "--serial", "E:1"})));
        Process run_b(dir, "b" + std::to_string(round), in_ns(b_ns, b.args(via_b, {"--write", dir.file("fw.bin"), "--serial", "E:1"})));
        EXPECT_EQ(run_a.wait_exit(), 0) << dir.read("a" + std::to_string(round) + ".err");
        EXPECT_EQ(run_b.wait_exit(), 0) << dir.read("b" + std::to_string(round) + ".err");
        for (const std::string& name : {"a" + std::to_string(round), "b" + std::to_string(round)})
            for (const json& c : of_kind(events_of(dir.read(name + ".out")), "chip")) {
                EXPECT_TRUE(c.at("passed").get<bool>()) << c;
                EXPECT_TRUE(numbers.insert(c.at("serial").get<int>()).second) << "given twice: " << c;
                ++chips;
            }
        ASSERT_TRUE(a.fresh_chips());
        ASSERT_TRUE(b.fresh_chips());
    }
    EXPECT_EQ(chips, 12);
    EXPECT_EQ(*numbers.rbegin(), 12);  // 1 to 12, none skipped
    Process report(dir, "report", in_ns(a_ns, {BIN + "/torvek", "--report", "--serial-db", via_a, "--json"}));
    ASSERT_EQ(report.wait_exit(), 0) << dir.read("report.err");
    const json state = json::parse(dir.read("report.out"));
    EXPECT_EQ(state.at("passed"), 12);
    EXPECT_EQ(state.at("stations").size(), 4u);
}

}  // namespace
