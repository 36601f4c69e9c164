// The serial numbers and the production record in a PostgreSQL database (--serial-db), so
// that several benches, each with its gang, share one range without giving a number twice,
// and every chip of the line is one row to look up.
//
// The rules are the journal's: a number is issued (with host, station and run) before its
// chip is touched, settled passed, burnt or failed after; a burnt one is never given again.
// Across hosts: the allocation locks the series' row (SELECT ... FOR UPDATE) for its short
// transaction, so two allocations of a series follow each other and each sees the other's
// number; a partial unique index (series, serial) over every row but the failed ones makes
// a second issue of a number impossible even so. A run holds a session advisory lock on its
// run id for as long as its connection lives: the server lets it go when the connection
// dies, so a run (or a report) that finds another run's numbers still issued and can take
// that lock knows the run is dead (a slow run's lock is held), and marks them unknown.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/report_source.h"
#include "batch/serial_book.h"

struct Station;

constexpr int SERIAL_DB_SCHEMA_VERSION = 3;
// How long a run waits for a lost database before it stops (TORVEK_DB_WAIT overrides).
constexpr int SERIAL_DB_WAIT_S = 120;

struct SerialDbOptions {
    std::string conninfo;
    std::string series = "default";
    uint32_t start = 0, step = 1;
    std::string spool;  // where outcomes that could not be written wait ("" : the state folder)
    int wait_s = SERIAL_DB_WAIT_S;
};

// What the run hears from the store while it runs (spooled outcomes, reconnections).
using SerialDbSay = void (*)(void* context, const std::string& text);

// Opens the database for a run: connects, creates or upgrades the schema, fixes or checks
// the series' grid, starts a run holding its lock, delivers an earlier run's spool and
// finds the numbers of dead runs (FOUND). Null with WHY and CODE (5: unreachable, 2: the
// schema refused, another grid).
std::unique_ptr<SerialStore> serial_db_open(const SerialDbOptions& options, std::vector<SerialLost>& found,
                                            std::string& why, int& code, SerialDbSay say = nullptr,
                                            void* say_context = nullptr);

// Creates or upgrades the schema of CONNINFO's database to VERSION (at most this
// program's) in one transaction; serial_db_open does it to SERIAL_DB_SCHEMA_VERSION.
bool serial_db_schema(const std::string& conninfo, int version, std::string& why, int& code);

// The spool beside the log (LOG.db-spool), else in the user's state folder.
std::string serial_db_spool_path(const std::string& log, const std::string& series, std::string& why);

// A station's chip as the record keeps it.
ChipRow chip_row_of(const Station& station, const std::string& started, const std::string& ended);

// The series' state now (marking the numbers of dead runs unknown: FOUND). False with WHY
// and CODE.
bool serial_db_series(const std::string& conninfo, const std::string& series, SeriesState& out,
                      std::vector<SerialLost>& found, std::string& why, int& code);

// --report --serial-db: the chips of CONNINFO's production record and its series' state
// as a report's source; the numbers of dead runs it finds on the way are said on stderr.
std::unique_ptr<ReportSource> serial_db_report_source(const std::string& conninfo, const std::string& series);
