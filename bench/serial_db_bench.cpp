// What the serial database costs a chip: the time to allocate a number (issued, committed)
// and to settle it with the chip's row, with 1, 16 and 64 stations on one series at once,
// each on a connection of its own (the worst case: as many hosts as stations, all taking
// the series' lock), and how many allocations had to be tried again.
//
//   build/serial_db_bench [CONNINFO] [CHIPS]   (default: a private server on this machine, 200)
//
// Without CONNINFO it starts its own PostgreSQL 15 (initdb into a temporary folder, as the
// tests do: fsync off there, so the figures are the protocol's and the locking's, not a
// disk's). Each station issues and settles CHIPS numbers back to back with no chip between,
// so the stations meet at the lock far more often than a real line (a chip every ~10 s) does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "batch/serial_db.h"
#include "support/pg_server.h"

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ChipRow a_chip(size_t station) {
    ChipRow r;
    r.port = "usb:A10KZQ" + std::to_string(station);
    r.port_resolved = "/dev/ttyUSB" + std::to_string(station);
    r.fw = "fw/board-2.4.hex";
    r.fw_sum = "8C16";
    r.chip = "Z86E08";
    r.topmark = "SL1903";
    r.options = "08";
    r.crc_otp = "1F2E";
    r.result = "blank=passed write=passed crc_otp=1F2E";
    r.started = "2027-01-02T15:04:05.123Z";
    r.ended = "2027-01-02T15:04:15.456Z";
    return r;
}

struct Figures {
    std::vector<double> issue_ms, settle_ms;
    long retries = 0, failures = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

Figures run(const std::string& conninfo, const std::string& series, int stations, int chips) {
    std::vector<Figures> each{size_t(stations)};
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&, s] {
            Figures& f = each[size_t(s)];
            TempDir spool(false);
            SerialDbOptions o;
            o.conninfo = conninfo;
            o.series = series;
            o.start = 1;
            o.step = 1;
            o.spool = spool.file("spool");
            std::vector<SerialLost> found;
            std::string why;
            int code = 0;
            std::unique_ptr<SerialStore> store = serial_db_open(o, found, why, code);
            if (!store) {
                std::fprintf(stderr, "serial_db_bench: %s\n", why.c_str());
                f.failures = chips;
                return;
            }
            const ChipRow row = a_chip(size_t(s));
            for (int c = 0; c < chips; ++c) {
                const double t0 = now_ms();
                const uint32_t n = store->issue(why, row.port_resolved);
                const double t1 = now_ms();
                if (n == SERIAL_NONE) {
                    ++f.failures;
                    continue;
                }
                const bool settled = store->settle(n, c % 10 ? SerialFate::passed : SerialFate::unused, &row);
                const double t2 = now_ms();
                if (!settled) ++f.failures;
                f.issue_ms.push_back(t1 - t0);
                f.settle_ms.push_back(t2 - t1);
            }
            f.retries = store->retries();
        });
    for (auto& t : threads) t.join();
    Figures all;
    for (const Figures& f : each) {
        all.issue_ms.insert(all.issue_ms.end(), f.issue_ms.begin(), f.issue_ms.end());
        all.settle_ms.insert(all.settle_ms.end(), f.settle_ms.begin(), f.settle_ms.end());
        all.retries += f.retries;
        all.failures += f.failures;
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<PgServer> server;
    std::string conninfo = argc > 1 ? argv[1] : "";
    const int chips = argc > 2 ? std::atoi(argv[2]) : 200;
    if (conninfo.empty()) {
        server = std::make_unique<PgServer>();
        if (!server->ready) {
            std::fprintf(stderr, "serial_db_bench: %s\n", server->why.c_str());
            return 1;
        }
        conninfo = server->fresh_database("bench");
    }
    // A Z86E08's whole-chip write with read-back at 9600 baud (README: Performance).
    constexpr double CHIP_WRITE_MS = 10000;
    std::printf("| stations | chips | allocate mean | p99 | settle mean | p99 | per chip | of a write | retries |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (int stations : {1, 16, 64}) {
        const std::string series = "bench" + std::to_string(stations);
        const Figures f = run(conninfo, series, stations, chips);
        const double per_chip = mean(f.issue_ms) + mean(f.settle_ms);
        std::printf("| %d | %zu | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.3f %% | %ld |\n", stations,
                    f.issue_ms.size(), mean(f.issue_ms), percentile(f.issue_ms, 0.99), mean(f.settle_ms),
                    percentile(f.settle_ms, 0.99), per_chip, 100.0 * per_chip / CHIP_WRITE_MS, f.retries);
        if (f.failures) std::printf("(%ld allocations or settles failed)\n", f.failures);
    }
    return 0;
}
