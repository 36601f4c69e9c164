/*
 * Hands out serial numbers from a PostgreSQL database that several hosts share, records what
 * became of them, and reads the same tables back for a report. A run connects, brings the schema
 * up to date, agrees on the series' grid, takes an advisory lock on its run id, delivers outcomes
 * spooled earlier and marks the numbers of dead runs unknown; only then may it issue. A number is
 * committed as issued before the caller gets it, and its outcome is later written together with
 * the chip's row. An outcome the database does not take goes as one JSON line into a local spool
 * file, which is delivered when the database answers again or by a later run. The report side
 * opens its own connection for each call and shares the dead-run check and the lowest-free query
 * with the allocator.
 */
#include "batch/serial_db.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "batch/batch_args.h"
#include "batch/batch_events.h"
#include "batch/batch_mode.h"
#include "batch/batch_station.h"
#include "batch/log_record.h"
#include "chip/chip_rules.h"
#include "platform/clock.h"
#include "platform/journal_file.h"
#include "platform/messages.h"
#include "platform/pg_client.h"
#include "platform/printable_text.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "chip/settings.h"

namespace {

using nlohmann::json;

// The advisory lock space of torvek ("tv"): (LOCK_CLASS, run id) is a run's, (LOCK_CLASS,
// 0) the schema's while it is made or upgraded.
constexpr const char* LOCK_CLASS = "29814";
// The check is made from issue(), so a run that asks for no numbers does not look either.
constexpr int DEAD_RUN_CHECK_S = 30;  // a live run looks for dead ones this often
// 300 tries of 10 ms give the other holder about 3 s before the spool counts as unavailable.
constexpr int SPOOL_LOCK_TRIES = 300;  // 10 ms each: another run of this host delivering

// Each step takes the schema from the version of its index to the next, in the schema's
// one transaction.
const std::vector<std::vector<const char*>> SCHEMA_STEPS = {
    {
        "CREATE TABLE torvek_series (name text PRIMARY KEY, start integer NOT NULL, step integer NOT NULL, "
        "created timestamptz NOT NULL DEFAULT now())",
        "CREATE TABLE torvek_runs (id bigserial PRIMARY KEY, series text NOT NULL REFERENCES torvek_series(name), "
        "host text NOT NULL, pid integer, started timestamptz NOT NULL DEFAULT now())",
        "CREATE TABLE torvek_numbers (id bigserial PRIMARY KEY, series text NOT NULL REFERENCES torvek_series(name), "
        "serial integer NOT NULL CHECK (serial BETWEEN 0 AND 65535), state text NOT NULL CHECK (state IN "
        "('issued', 'passed', 'burnt', 'failed', 'unknown')), host text NOT NULL, station text NOT NULL, "
        "run bigint NOT NULL REFERENCES torvek_runs(id), issued_at timestamptz NOT NULL DEFAULT now(), "
        "settled_at timestamptz, reissued boolean NOT NULL DEFAULT false)",
        // A number is never issued twice unless its chip failed before it was written.
        "CREATE UNIQUE INDEX torvek_numbers_once ON torvek_numbers (series, serial) WHERE state <> 'failed'",
        "CREATE INDEX torvek_numbers_issued ON torvek_numbers (series, run) WHERE state = 'issued'",
        // The numbers given back and not given again yet: the holes below the highest held.
        "CREATE INDEX torvek_numbers_free ON torvek_numbers (series, serial) WHERE state = 'failed' AND NOT reissued",
        "CREATE TABLE torvek_chips (id bigserial PRIMARY KEY, series text NOT NULL, serial integer, "
        "serial_issued integer, number_id bigint REFERENCES torvek_numbers(id), host text NOT NULL, "
        "port text NOT NULL, port_resolved text, run bigint NOT NULL, seq integer NOT NULL, fw text, fw_sum text, "
        "chip text, topmark text, options text, crc_otp text, passed boolean NOT NULL, result text NOT NULL, "
        "reason text, address integer, started timestamptz, ended timestamptz, UNIQUE (run, seq))",
    },
    {
        "CREATE INDEX torvek_chips_serial ON torvek_chips (series, serial)",
        "CREATE INDEX torvek_chips_station ON torvek_chips (host, port)",
    },
    {
        // The zone the chip was programmed over ("0000-01FF"), for the failures' histogram.
        "ALTER TABLE torvek_chips ADD COLUMN zone text",
        "CREATE INDEX torvek_chips_ended ON torvek_chips (series, ended)",
    },
};

// The lowest number of the grid that no row but a failed one holds. Numbers are only ever
// issued lowest first, so every number below the highest held one was held once: if it is
// free now, its chip failed and it was not given again (a failed row not yet reissued).
// Both halves are one index probe each.
constexpr const char* LOWEST_FREE_QUICK =
    "SELECT least((SELECT min(serial) FROM torvek_numbers WHERE series = $1 AND state = 'failed' AND NOT reissued), "
    "coalesce((SELECT max(serial) + $3::int FROM torvek_numbers WHERE series = $1 AND state <> 'failed'), $2::int))";

// The same from first principles, for when the quick one's answer was taken (it cannot be
// unless the rows were changed by hand): START itself, or the one after a held number
// (every held number is on the grid), the lowest not held.
constexpr const char* LOWEST_FREE =
    "SELECT min(c) FROM (SELECT $2::int AS c UNION ALL SELECT serial + $3::int FROM torvek_numbers "
    "WHERE series = $1 AND state <> 'failed') AS candidate WHERE c <= 65535 AND NOT EXISTS "
    "(SELECT 1 FROM torvek_numbers u WHERE u.series = $1 AND u.serial = candidate.c AND u.state <> 'failed')";

// An unused number is stored as "failed", the one state the unique index torvek_numbers_once
// leaves out. That is what lets the same number be inserted again for another chip; "passed" and
// "burnt" keep it taken for good.
const char* state_word(SerialFate fate) {
    return fate == SerialFate::passed ? "passed" : fate == SerialFate::burnt ? "burnt" : "failed";
}

// The result is dropped, so a caller's PgResult still holds the error that led here. Without a
// connection there is nothing to send: the server abandons an open transaction when its session
// ends.
void rollback(PgClient& db) {
    if (db.connected()) db.exec("ROLLBACK");
}

// Creates or upgrades the schema to TARGET in one transaction, under the schema's lock.
bool schema_to(PgClient& db, int target, std::string& why, int& code) {
    // What goes wrong from here on counts as a matter of setup or rights, unless the connection
    // itself is lost, which the lambda below turns into EXIT_NO_CONTACT.
    code = EXIT_BAD_ARGUMENTS;
    // PostgreSQL's DDL is transactional, so this rollback undoes the tables made so far along with
    // the rest, and the stored version never disagrees with the tables.
    auto failed = [&](const PgResult& r) {
        rollback(db);
        if (r.connection_lost) code = EXIT_NO_CONTACT;
        // 42501 is SQLSTATE insufficient_privilege: the role can connect but may not create or
        // alter these tables, so the message says who can.
        if (r.sqlstate == "42501")
            why = trf("this role may not create or upgrade torvek's tables; run torvek once as the database's "
                      "owner (README: Several benches): %s",
                      r.error.c_str());
        else
            why = r.error;
        return false;
    };
    PgResult r = db.exec("BEGIN");
    if (!r.ok) return failed(r);
    // A transaction-level lock, let go by COMMIT or ROLLBACK. When two runs start on an empty
    // database, the second waits here and then reads the version the first one committed, instead
    // of creating the same tables.
    if (!(r = db.exec("SELECT pg_advisory_xact_lock($1::int, 0)", {LOCK_CLASS})).ok) return failed(r);
    // to_regclass gives NULL for a missing table where a plain SELECT would raise an error, and an
    // error would abort the transaction.
    if (!(r = db.exec("SELECT to_regclass('torvek_schema') IS NOT NULL")).ok) return failed(r);
    // A new database starts at version 0, so the loop below runs from the first step.
    if (r.value() != "t") {
        if (!(r = db.exec("CREATE TABLE torvek_schema (version integer NOT NULL)")).ok) return failed(r);
        if (!(r = db.exec("INSERT INTO torvek_schema VALUES (0)")).ok) return failed(r);
    }
    // The table holds exactly one row; any other count is treated as a failure, since no version
    // could be told from it.
    if (!(r = db.exec("SELECT version FROM torvek_schema")).ok || r.rows.size() != 1) return failed(r);
    const int version = std::atoi(r.value().c_str());
    // Tables from a newer program may have columns or rules this one does not know, so they are
    // left untouched.
    if (version > SERIAL_DB_SCHEMA_VERSION) {
        rollback(db);
        why = trf("the database's torvek tables are of version %d, newer than this program's %d: use a newer torvek",
                  version, SERIAL_DB_SCHEMA_VERSION);
        return false;
    }
    // Nothing to upgrade. The COMMIT still matters: it ends the transaction and with it the
    // schema's lock. A version above TARGET is left as it is; there are no steps downwards.
    if (version >= target) return db.exec("COMMIT").ok || failed(r);
    // Version 1 with target 3 runs SCHEMA_STEPS[1] and then SCHEMA_STEPS[2]. TARGET may not exceed
    // the number of entries in SCHEMA_STEPS, and an entry that databases already have must not be
    // edited: a change needs a new entry at the end.
    for (int v = version; v < target; ++v)
        for (const char* sql : SCHEMA_STEPS[size_t(v)])
            if (!(r = db.exec(sql)).ok) return failed(r);
    if (!(r = db.exec("UPDATE torvek_schema SET version = $1::int", {std::to_string(target)})).ok) return failed(r);
    if (!(r = db.exec("COMMIT")).ok) return failed(r);
    return true;
}

// The numbers of dead runs of SERIES (other than RUN) marked unknown, each found once: the
// lock a run holds on its id is free only when its connection is gone.
bool mark_dead_runs(PgClient& db, const std::string& series, const std::string& run, std::vector<SerialLost>& found) {
    // RUN must be left out because advisory locks can be taken again by the session that holds
    // them: the probe below would succeed on the caller's own id and its numbers in flight would
    // be marked unknown. Runs without an issued number are not looked at, as they have nothing to
    // lose.
    PgResult runs = db.exec("SELECT DISTINCT run FROM torvek_numbers WHERE series = $1 AND state = 'issued' AND run <> $2::bigint",
                            {series, run});
    if (!runs.ok) return false;
    for (const PgRow& row : runs.rows) {
        const std::string other = row[0].value_or("");
        // The try form returns at once. Waiting here would block for as long as the other run
        // lives.
        PgResult lock = db.exec("SELECT pg_try_advisory_lock($1::int, $2::int)", {LOCK_CLASS, other});
        if (!lock.ok) return false;
        if (lock.value() != "t") continue;  // alive, however slow
        // Only rows this statement changes are returned. A second session doing the same gets no
        // lock, or finds no issued rows left, so a lost number is handed to one finder only.
        PgResult marked = db.exec("UPDATE torvek_numbers SET state = 'unknown', settled_at = now() WHERE run = $1::bigint "
                                  "AND state = 'issued' RETURNING serial, station, host",
                                  {other});
        // The probe's lock belongs to the session and would outlast this function. It is released
        // before the UPDATE's result is looked at, so that a failed UPDATE does not leave the dead
        // run looking alive to others.
        db.exec("SELECT pg_advisory_unlock($1::int, $2::int)", {LOCK_CLASS, other});
        if (!marked.ok) return false;
        for (const PgRow& m : marked.rows)
            found.push_back({uint32_t(std::atoi(m[0].value_or("0").c_str())), m[1].value_or("-"), m[2].value_or("-")});
    }
    return true;
}

// Two kinds of "no number" are kept apart: false means the query failed and R says why; true with
// NEXT empty means the grid has run out. With START 100 and STEP 2, numbers 100 and 104 held and
// 102 given back, the quick query takes the lower of 102 and 104+2, so 102. Once 102 is given
// again, the answer is 106. A series without rows yields START, as least() ignores the NULL.
bool lowest_free(PgClient& db, const std::string& series, uint32_t start, uint32_t step, std::optional<uint32_t>& next,
                 PgResult& r, bool quick = true) {
    r = db.exec(quick ? LOWEST_FREE_QUICK : LOWEST_FREE, {series, std::to_string(start), std::to_string(step)});
    if (!r.ok) return false;
    next.reset();
    if (!r.rows.empty() && r.rows[0][0]) {
        const long n = std::atol(r.rows[0][0]->c_str());
        // The quick query does not cap its answer: with 65535 held and a step of 1 it returns
        // 65536, which means none left. The other query filters such candidates itself and returns
        // NULL.
        if (n <= long(SERIAL_LIMIT)) next = uint32_t(n);
    }
    return true;
}

// A settled number and its chip's row, as written to the database or kept in the spool.
bool write_outcome(PgClient& db, const json& e, PgResult& r) {
    // Reads a value of the nested chip row; its twin below reads the outer record. JSON null or a
    // missing key becomes SQL NULL. Strings are taken bare because dump() would put quotes around
    // them, while numbers and booleans are dumped as they are, "12" or "true", for the casts in
    // the statement.
    auto text = [&](const char* key) -> PgValue {
        const json& v = e.at("row").value(key, json());
        return v.is_null() ? PgValue{} : PgValue{v.is_string() ? v.get<std::string>() : v.dump()};
    };
    auto field = [&](const char* key) -> PgValue {
        const json& v = e.value(key, json());
        return v.is_null() ? PgValue{} : PgValue{v.is_string() ? v.get<std::string>() : v.dump()};
    };
    // The number's state and the chip's row go in together or not at all, so neither is ever found
    // without the other having been written in the same transaction.
    if (!(r = db.exec("BEGIN")).ok) return false;
    // Writing the same record twice must be harmless, since a COMMIT may have succeeded though its
    // answer was lost. The UPDATE then matches no row, which still counts as success, and the
    // INSERT meets its (run, seq) again and does nothing. State "unknown" is accepted too: another
    // run may have taken this one for dead while its connection was down, and the real outcome
    // replaces that guess.
    const bool ok =
        (r = db.exec("UPDATE torvek_numbers SET state = $2, settled_at = now() WHERE id = $1::bigint AND state IN "
                     "('issued', 'unknown')",
                     {field("id"), field("state")}))
            .ok &&
        (r = db.exec("INSERT INTO torvek_chips (series, serial, serial_issued, number_id, host, port, port_resolved, run, "
                     "seq, fw, fw_sum, chip, topmark, options, crc_otp, passed, result, reason, address, started, ended, zone) "
                     "VALUES ($1, $2::int, $3::int, $4::bigint, $5, $6, $7, $8::bigint, $9::int, $10, $11, $12, $13, "
                     "$14, $15, $16::boolean, $17, $18, $19::int, $20::timestamptz, $21::timestamptz, $22) "
                     "ON CONFLICT (run, seq) DO NOTHING",
                     {field("series"), field("serial"), field("issued"), field("id"), field("host"), text("port"),
                      text("port_resolved"), field("run"), field("seq"), text("fw"), text("fw_sum"), text("chip"),
                      text("topmark"), text("options"), text("crc_otp"), field("passed"), text("result"),
                      text("reason"), text("address"), text("started"), text("ended"), text("zone")}))
            .ok &&
        (r = db.exec("COMMIT")).ok;
    if (!ok) rollback(db);
    return ok;
}

// One database session serves the whole run, because the lock that shows the run is alive lives in
// that session. start() has to succeed before any other call is of use. There is no locking in
// here: SerialBook makes its issue, settle, exhausted, take_found and close calls while holding
// its own mutex.
class SerialDb : public SerialStore {
public:
    SerialDb(const SerialDbOptions& o, SerialDbSay say, void* context) : o_(o), say_(say), say_context_(context) {}
    ~SerialDb() override { close(); }

    // CODE is set ahead of each stage to the exit code that stage fails with, and schema_to and
    // fix_grid adjust it further. FOUND receives the numbers lost by earlier runs.
    bool start(std::vector<SerialLost>& found, std::string& why, int& code) {
        host_ = host_name();
        code = EXIT_NO_CONTACT;
        if (!db_.connect(o_.conninfo, why)) return false;
        if (!schema_to(db_, SERIAL_DB_SCHEMA_VERSION, why, code)) return false;
        code = EXIT_BAD_ARGUMENTS;
        if (!fix_grid(why, code)) return false;
        code = EXIT_NO_CONTACT;
        // The new row's id names the run and is the key of its lock. The moment between the INSERT
        // and the lock does no harm: mark_dead_runs looks only at runs with issued numbers, and
        // this one has none yet.
        PgResult r = db_.exec("INSERT INTO torvek_runs (series, host, pid) VALUES ($1, $2, $3::int) RETURNING id",
                              {o_.series, host_, std::to_string(process_id())});
        if (!r.ok || !lock_run(r.value(), why)) {
            why = r.ok ? why : r.error;
            return false;
        }
        // An earlier run's outcomes that could not be written go in before any new number.
        if (!deliver_spool(why)) return false;
        // This comes after the spool on purpose. Outcomes just delivered have moved their rows out
        // of "issued", so numbers whose fate was merely late are not reported as lost.
        if (!mark_dead_runs(db_, o_.series, run_, found)) {
            why = tr("the serial database cannot be read");
            return false;
        }
        last_dead_check_ = monotonic_seconds();
        return true;
    }

    uint32_t issue(std::string& why, const std::string& port) override {
        // A fault is final for the run: later calls get the same reason at once instead of waiting
        // for the database again.
        if (fault_) {
            why = fault_why_;
            return SERIAL_NONE;
        }
        if (monotonic_seconds() - last_dead_check_ > DEAD_RUN_CHECK_S) {
            // The time is taken before the check, so a check that fails is not repeated at each
            // following number. Its result is ignored, as a lost connection shows in try_issue
            // just below. What it finds waits in found_ for take_found.
            last_dead_check_ = monotonic_seconds();
            mark_dead_runs(db_, o_.series, run_, found_);
        }
        for (int attempt = 0;; ++attempt) {
            PgResult r;
            bool exhausted = false;
            uint32_t n = 0;
            // Only the first attempt uses the quick query; later ones work the answer out from the
            // held rows. If a COMMIT went through but its answer was lost, that row stays issued,
            // so the next attempt passes over it: a number may be skipped, but not given twice.
            if (try_issue(port, n, exhausted, r, attempt == 0)) return n;
            if (exhausted) {
                why = tr("the serial numbers have run past 65535");
                return SERIAL_NONE;
            }
            // On success the database is back, the run's lock is held again and the spool is
            // delivered, so the loop simply tries again. On failure LOST holds the latest reason.
            if (r.connection_lost || !db_.connected()) {
                std::string lost;
                if (wait_for_database(r.error, lost)) continue;
                return stop(why, lost);
            }
            // A unique index refused the number: another allocation was first. Cannot
            // happen under the series' lock; counted (the benchmark shows it) and tried again.
            ++retries_;
            // Attempts count from 0, so the sixth refusal ends the run rather than looping on an
            // error that does not go away.
            if (attempt >= 5) return stop(why, r.error);
        }
    }

    // True means the outcome is kept somewhere durable, in the database or in the spool. False
    // means that neither took it, or that the number is not in flight here.
    bool settle(uint32_t number, SerialFate fate, const ChipRow* row) override {
        const auto it = ids_.find(number);
        if (it == ids_.end()) return false;
        // The record carries everything write_outcome needs, so a later run can write it without
        // this one's state. The run id with the growing sequence number identifies the chip, which
        // is what makes a second delivery recognisable.
        json e = {{"id", it->second}, {"state", state_word(fate)}, {"series", o_.series}, {"run", run_},
                  {"seq", ++seq_}, {"host", host_}, {"issued", number}, {"passed", fate == SerialFate::passed}};
        // "issued" keeps the number the chip was given, "serial" only a number the chip really
        // holds. For an unused number serial is null, and the report reads the difference back as
        // serial_used.
        e["serial"] = fate == SerialFate::unused ? json() : json(number);
        // From here the number is no longer in flight, so settling it a second time returns false
        // and writes nothing.
        ids_.erase(it);
        json r = json::object();
        if (row) {
            r = {{"port", row->port}, {"port_resolved", row->port_resolved}, {"fw", row->fw}, {"fw_sum", row->fw_sum},
                 {"chip", row->chip}, {"topmark", row->topmark}, {"options", row->options}, {"crc_otp", row->crc_otp},
                 {"result", row->result}, {"reason", row->reason}, {"started", row->started}, {"ended", row->ended},
                 {"zone", row->zone}};
            if (row->address) r["address"] = *row->address;
            // An empty text means "not known" and is stored as NULL, so queries need not test for
            // both.
            for (auto& [key, value] : r.items())
                if (value.is_string() && value.get<std::string>().empty()) value = nullptr;
        }
        // port and result are NOT NULL columns. They are null here when the caller passed no row,
        // or when the loop above cleared an empty text, so they get a value that can be inserted.
        if (r.value("port", json()).is_null()) r["port"] = "-";
        if (r.value("result", json()).is_null()) r["result"] = "";
        e["row"] = r;
        PgResult res;
        if (!fault_ && write_outcome(db_, e, res)) return true;
        // Gone: one more try on a fresh connection, else the spool keeps it for later.
        std::string ignored;
        // The retry is for a lost connection only. An error on a live connection would come back
        // the same, so that record goes straight to the spool, as it does once the run has a
        // fault.
        if (!fault_ && (res.connection_lost || !db_.connected()) && reconnect(ignored) && write_outcome(db_, e, res))
            return true;
        const bool kept = spool(e);
        if (kept)
            say(trf("--serial-db: the outcome of number %u cannot be written (%s); kept in %s until the database is back",
                    unsigned(number), res.error.c_str(), o_.spool.c_str()));
        return kept;
    }

    bool exhausted() override {
        std::optional<uint32_t> next;
        PgResult r;
        // A fault or a failed query answers false: not being able to tell is not the same as
        // having run out, and the next issue() gives the real reason. The answer reserves nothing,
        // so another host may still take the last number first.
        return !fault_ && lowest_free(db_, o_.series, start_, o_.step, next, r) && !next;
    }

    // Holds only what the checks during the run found; the numbers found at the start went out
    // through start()'s own parameter.
    std::vector<SerialLost> take_found() override { return std::exchange(found_, {}); }
    int fault() const override { return fault_; }
    long retries() const override { return retries_; }

    // The run's last outcomes go in before it ends: waited for as a next number would be.
    void close() override {
        // The destructor calls this as well, so a second call must not wait or report again.
        if (closed_) return;
        closed_ = true;
        std::string why;
        // Only a run with undelivered outcomes spends time here. A live connection is tried first;
        // if that fails, wait_for_database reconnects and delivers until its time is up. The
        // reason is passed as a copy because the function also writes to WHY.
        if (!fault_ && spool_pending_ && !(db_.connected() && deliver_spool(why)) &&
            !wait_for_database(std::string(why), why)) {
            fault_ = EXIT_NO_CONTACT;
            say(trf("the serial database cannot be reached (%s) for %d s; the run stops; outcomes not yet "
                    "written are kept in %s",
                    why.c_str(), o_.wait_s, o_.spool.c_str()));
        }
        if (spool_pending_)
            say(trf("--serial-db: outcomes not yet in the database are kept in %s; the next run delivers them",
                    o_.spool.c_str()));
        // Ending the session lets go of the run's lock. Numbers still issued at this point can
        // from now on be marked unknown by another run or by a report.
        db_.close();
    }

private:
    bool fix_grid(std::string& why, int& code) {
        const std::string start = std::to_string(o_.start), step = std::to_string(o_.step);
        auto failed = [&](const PgResult& r) {
            rollback(db_);
            why = r.error;
            code = r.connection_lost ? EXIT_NO_CONTACT : EXIT_BAD_ARGUMENTS;
            return false;
        };
        // The first run of a series creates its row; later ones leave it as it is. This statement
        // commits on its own, so the row exists when it is locked below.
        PgResult r = db_.exec("INSERT INTO torvek_series (name, start, step) VALUES ($1, $2::int, $3::int) "
                              "ON CONFLICT (name) DO NOTHING",
                              {o_.series, start, step});
        if (!r.ok) return failed(r);
        if (!(r = db_.exec("BEGIN")).ok) return failed(r);
        // The same row lock that try_issue takes. While it is held no host can issue a number, so
        // the check for existing numbers and the change of START cannot be overtaken.
        if (!(r = db_.exec("SELECT start, step FROM torvek_series WHERE name = $1 FOR UPDATE", {o_.series})).ok ||
            r.rows.empty())
            return failed(r);
        const uint32_t had_start = uint32_t(std::atoi(r.value(0).c_str())), had_step = uint32_t(std::atoi(r.value(1).c_str()));
        // The step is fixed once the series exists. The quick query adds the step to the highest
        // held number and relies on held numbers lying on one grid.
        if (had_step != o_.step) {
            rollback(db_);
            why = trf("series %s counts in steps of %u, the command line in %u", o_.series.c_str(), unsigned(had_step),
                      unsigned(o_.step));
            return false;
        }
        // START may still move while the series has no numbers. Afterwards it may not: with
        // numbers from 100 on, a new start of 50 would leave 50 to 99 free below held numbers,
        // which the quick query would never find.
        if (had_start != o_.start) {
            if (!(r = db_.exec("SELECT EXISTS (SELECT 1 FROM torvek_numbers WHERE series = $1)", {o_.series})).ok)
                return failed(r);
            if (r.value() == "t") {
                rollback(db_);
                why = trf("series %s starts at %u and has issued numbers; the command line starts at %u",
                          o_.series.c_str(), unsigned(had_start), unsigned(o_.start));
                return false;
            }
            if (!(r = db_.exec("UPDATE torvek_series SET start = $2::int WHERE name = $1", {o_.series, start})).ok)
                return failed(r);
        }
        start_ = o_.start;
        if (!(r = db_.exec("COMMIT")).ok) return failed(r);
        return true;
    }

    // A session-level lock, held until the connection ends and by nothing shorter. The call waits,
    // so after a reconnect it returns only once the server has dropped the old session that still
    // held the id.
    bool lock_run(const std::string& id, std::string& why) {
        PgResult r = db_.exec("SELECT pg_advisory_lock($1::int, $2::int)", {LOCK_CLASS, id});
        if (!r.ok) {
            why = r.error;
            return false;
        }
        // Set only once the lock is held, so rows are never inserted under an id that others could
        // take for dead.
        run_ = id;
        return true;
    }

    // Makes one allocation in one transaction. On false either EXHAUSTED is set, or R holds the
    // result of the statement that failed, which issue() uses to tell a lost connection from a
    // refused row.
    bool try_issue(const std::string& port, uint32_t& n, bool& exhausted, PgResult& r, bool quick) {
        std::optional<uint32_t> next;
        // Locking the series' row lines up the allocations of all hosts, so the number found free
        // is still free at the INSERT. The && chain stops at the first failure and leaves R at
        // that statement.
        const bool ok =
            (r = db_.exec("BEGIN")).ok &&
            (r = db_.exec("SELECT start, step FROM torvek_series WHERE name = $1 FOR UPDATE", {o_.series})).ok &&
            !r.rows.empty() && lowest_free(db_, o_.series, start_, o_.step, next, r, quick);
        if (ok && !next) {
            exhausted = true;
            rollback(db_);
            return false;
        }
        // The failed rows of this number are flagged first. Without the flag the quick query would
        // go on offering the number as given back while the new row holds it, and the unique index
        // would refuse it the next time.
        const bool inserted =
            ok &&
            (r = db_.exec("UPDATE torvek_numbers SET reissued = true WHERE series = $1 AND serial = $2::int AND "
                          "state = 'failed' AND NOT reissued",
                          {o_.series, std::to_string(*next)}))
                .ok &&
            (r = db_.exec("INSERT INTO torvek_numbers (series, serial, state, host, station, run) VALUES "
                          "($1, $2::int, 'issued', $3, $4, $5::bigint) RETURNING id",
                          {o_.series, std::to_string(*next), host_, port, run_}))
                .ok;
        // The id is read now because the COMMIT on the next line overwrites R.
        const std::string id = inserted ? r.value() : "";
        // The number leaves this function only after its row is committed, so no chip is touched
        // with a number the database does not know to be issued.
        if (!inserted || !(r = db_.exec("COMMIT")).ok) {
            rollback(db_);
            return false;
        }
        n = *next;
        ids_[n] = id;
        return true;
    }

    bool reconnect(std::string& why) {
        if (!db_.reconnect(why)) return false;
        // The server let the run's lock go with the old connection: take it again before
        // anything else, so no one takes the run for dead from now on.
        return lock_run(run_, why);
    }

    // Tries again every second for the time the run waits; the spool is delivered once back.
    bool wait_for_database(const std::string& first, std::string& why) {
        // The first error stands as the reason until a new attempt gives another.
        why = first;
        say(trf("--serial-db: the database does not answer (%s); waiting up to %d s", first.c_str(), o_.wait_s));
        const double until = monotonic_seconds() + o_.wait_s;
        for (;;) {
            // The database counts as back only when the spool has gone in too, so older outcomes
            // are written before new numbers are issued.
            if (reconnect(why) && deliver_spool(why)) {
                say(tr("--serial-db: the database answers again; the run goes on"));
                return true;
            }
            // Tested after an attempt, so even a wait of 0 s tries once. A stop signal ends the
            // wait early; the outcomes stay in the spool.
            if (monotonic_seconds() >= until || stop_signal() != 0) return false;
            sleep_ms(1000);
        }
    }

    // Makes the fault permanent. From then on issue() repeats this reason, settle() writes to the
    // spool without trying the database, and close() does not wait.
    uint32_t stop(std::string& why, const std::string& reason) {
        fault_ = EXIT_NO_CONTACT;
        fault_why_ = trf("the serial database cannot be reached (%s) for %d s; the run stops; outcomes not yet "
                         "written are kept in %s",
                         reason.c_str(), o_.wait_s, o_.spool.c_str());
        why = fault_why_;
        return SERIAL_NONE;
    }

    bool open_spool(JournalFile& file, std::string& why) {
        // Any failure to open is retried, not just a held lock, so a spool that cannot be opened
        // at all costs the full 3 s or so. WHY keeps the last reason.
        for (int i = 0; i < SPOOL_LOCK_TRIES; ++i) {
            if (journal_open(o_.spool.c_str(), file, why)) return true;
            sleep_ms(10);
        }
        return false;
    }

    bool spool(const json& e) {
        JournalFile file;
        std::string why;
        if (!open_spool(file, why)) return false;
        // dump() without an indent writes one line and escapes line breaks inside texts, so a
        // record can never be split where deliver_spool looks for its newline.
        const bool ok = journal_append(file, e.dump());
        journal_close(file);
        // A failed append does not clear the flag: earlier records may still be waiting in the
        // file.
        spool_pending_ = spool_pending_ || ok;
        return ok;
    }

    // Every whole line of the spool written (each is idempotent: the number's row by its id,
    // the chip's by run and sequence), then the spool emptied; false while any is not.
    bool deliver_spool(std::string& why) {
        // The file is looked for even when this run has spooled nothing, which is how the outcomes
        // of an earlier run are picked up.
        if (!spool_pending_ && !journal_present(o_.spool.c_str())) return true;
        JournalFile file;
        std::string text;
        if (!open_spool(file, why)) {
            why = o_.spool + ": " + why;
            return false;
        }
        // The file stays open, and so held, until it has been emptied. Otherwise a record that
        // another run appended between the read and the cut would be lost.
        if (!journal_read(file, text)) {
            journal_close(file);
            why = o_.spool + ": " + tr("cannot be read");
            return false;
        }
        size_t at = 0;
        bool ok = true;
        while (ok && at < text.size()) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;  // torn by a crash: never a synced record
            // Parsing is told not to throw; a line that is no JSON comes back as discarded and is
            // passed over, so it cannot hold up the records behind it.
            const json e = json::parse(text.substr(at, end - at), nullptr, false);
            at = end + 1;
            if (e.is_discarded() || !e.is_object() || !e.contains("row")) continue;
            PgResult r;
            // The first failure ends the loop with the file uncut. The next delivery starts again
            // from the top, and the records already written change nothing the second time.
            ok = write_outcome(db_, e, r);
            if (!ok) why = r.error;
        }
        if (ok && !text.empty()) ok = journal_cut(file, 0);
        journal_close(file);
        if (ok) spool_pending_ = false;
        return ok;
    }

    void say(const std::string& text) {
        if (say_) say_(say_context_, text);
    }

    SerialDbOptions o_;
    SerialDbSay say_;
    void* say_context_;
    PgClient db_;
    // Run ids come from a bigserial and start at 1, so "0" matches no run until lock_run has set
    // the real one.
    std::string host_, run_ = "0";
    uint32_t start_ = 0;
    int seq_ = 0;
    std::map<uint32_t, std::string> ids_;  // the numbers in flight and their rows
    std::vector<SerialLost> found_;
    int fault_ = 0;
    std::string fault_why_;
    bool spool_pending_ = false, closed_ = false;
    double last_dead_check_ = 0;
    long retries_ = 0;
};

}  // namespace

// Brings a database to a given schema version without starting a run. CODE stands at
// EXIT_NO_CONTACT for a failed connection; after that schema_to sets its own.
bool serial_db_schema(const std::string& conninfo, int version, std::string& why, int& code) {
    PgClient db;
    code = EXIT_NO_CONTACT;
    return db.connect(conninfo, why) && schema_to(db, version, why, code);
}

// Returns a store that is ready to issue, or null with WHY and CODE. SAY and its context are kept
// for messages during the run, so they must stay valid until the store is destroyed; its close()
// may still use them.
std::unique_ptr<SerialStore> serial_db_open(const SerialDbOptions& options, std::vector<SerialLost>& found,
                                            std::string& why, int& code, SerialDbSay say, void* say_context) {
    code = EXIT_BAD_ARGUMENTS;
    if (!pg_conninfo_valid(options.conninfo, why)) return nullptr;
    SerialDbOptions o = options;
    // The environment overrides the option unless it is empty. atoi makes 0 of a text that is no
    // number, which leaves a single attempt and no wait.
    if (const char* wait = std::getenv("TORVEK_DB_WAIT"); wait && *wait) o.wait_s = std::atoi(wait);
    auto db = std::make_unique<SerialDb>(o, say, say_context);
    if (!db->start(found, why, code)) return nullptr;
    return db;
}

std::string serial_db_spool_path(const std::string& log, const std::string& series, std::string& why) {
    // With a log the spool lies beside it, so "burn.log" gets "burn.log.db-spool". A later run
    // finds the spool only if it is given the same log name.
    if (!log.empty()) return log + ".db-spool";
    std::string folder;
    if (!user_state_folder(folder, why)) return "";
    std::string name;
    // The series' name as a file name: its letters and digits, anything else as _.
    for (char c : series) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return folder + "/db-spool-" + name;
}

ChipRow chip_row_of(const Station& st, const std::string& started, const std::string& ended) {
    const Settings& s = st.run.job->settings;
    ChipRow row;
    row.port = st.port;
    // Falls back to looking the path up when the station has no tty noted.
    row.port_resolved = !st.tty.empty() ? st.tty : station_path(st);
    if (st.run.files) {
        row.fw = st.run.files->firmware_file;
        if (st.run.files->firmware_sum) row.fw_sum = hex_word(*st.run.files->firmware_sum);
    }
    row.chip = chip_name(s.chip);
    row.topmark = batch_topmark_word(s.chip, s.topmark);
    row.options = hex_byte(s.options);
    row.zone = hex_word(s.zone_lower) + "-" + hex_word(s.zone_upper);
    if (st.chip.crc_otp) row.crc_otp = hex_word(*st.chip.crc_otp);
    // The results text starts with the blank that separates its words in a log line; it is dropped
    // here, so " write=passed" is stored as "write=passed".
    row.result = st.chip.results.empty() || st.chip.results[0] != ' ' ? st.chip.results : st.chip.results.substr(1);
    row.reason = st.chip.code ? st.chip.reason : "";
    // A reason may carry its address in hex after an @: "mismatch@0123" gives 0x0123, stored as
    // 291. Without one, the address where the chip's operation stopped is used if there is one.
    const size_t at = row.reason.find('@');
    if (at != std::string::npos) row.address = uint32_t(std::strtoul(row.reason.c_str() + at + 1, nullptr, 16));
    else if (st.chip.stopped_at) row.address = *st.chip.stopped_at;
    row.started = started;
    row.ended = ended;
    return row;
}

namespace {

// Connects to CONNINFO's database for a report and finds SERIES' grid (R: start, step),
// then marks the numbers of dead runs unknown (FOUND). False with WHY and CODE.
bool report_open(PgClient& db, const std::string& conninfo, const std::string& series, PgResult& r,
                 std::vector<SerialLost>& found, std::string& why, int& code) {
    code = EXIT_BAD_ARGUMENTS;
    // The masked form, because these messages are shown to people and the connection text may hold
    // a password.
    const std::string where = "--serial-db " + pg_conninfo_masked(conninfo) + ": ";
    auto failed = [&](const std::string& text) {
        why = where + text;
        return false;
    };
    if (!pg_conninfo_valid(conninfo, why)) return failed(why);
    code = EXIT_NO_CONTACT;
    if (!db.connect(conninfo, why)) return failed(why);
    // A report never creates the tables; a database without them is an error in the arguments, not
    // a lost connection.
    if (!(r = db.exec("SELECT to_regclass('torvek_series') IS NOT NULL")).ok) return failed(r.error);
    code = EXIT_BAD_ARGUMENTS;
    if (r.value() != "t") return failed(tr("the database has no torvek tables"));
    if (!(r = db.exec("SELECT start, step FROM torvek_series WHERE name = $1", {series})).ok) return failed(r.error);
    if (r.rows.empty()) return failed(trf("the database has no series %s", series.c_str()));
    code = EXIT_NO_CONTACT;
    // A report is no run, and "0" is no run's id, so no run is left out of the check. R is not
    // touched by it and still holds the grid row that serial_db_series reads next.
    if (!mark_dead_runs(db, series, "0", found)) return failed(tr("the serial database cannot be read"));
    return true;
}

}  // namespace

bool serial_db_series(const std::string& conninfo, const std::string& series, SeriesState& out,
                      std::vector<SerialLost>& found, std::string& why, int& code) {
    const std::string where = "--serial-db " + pg_conninfo_masked(conninfo) + ": ";
    PgClient db;
    auto failed = [&](const std::string& text) {
        why = where + text;
        return false;
    };
    PgResult r;
    if (!report_open(db, conninfo, series, r, found, why, code)) return false;
    out = {};
    out.series = series;
    // Taken out first, as the next query overwrites R.
    out.start = uint32_t(std::atoi(r.value(0).c_str()));
    out.step = uint32_t(std::atoi(r.value(1).c_str()));
    if (!(r = db.exec("SELECT state, count(*) FROM torvek_numbers WHERE series = $1 GROUP BY state", {series})).ok)
        return failed(r.error);
    // Counts rows, which stand for chips rather than distinct numbers: a number given back twice
    // adds two to failed. Burnt ones count in both totals, so 2 failed and 1 burnt rows give
    // failed = 3 and burnt = 1.
    for (const PgRow& row : r.rows) {
        const std::string state = row[0].value_or("");
        const long n = std::atol(row[1].value_or("0").c_str());
        if (state == "passed") out.passed += n;
        else if (state == "failed" || state == "burnt") out.failed += n;
        else if (state == "unknown") out.unknown += n;
        else if (state == "issued") out.in_flight += n;
        if (state == "burnt") out.burnt += n;
    }
    // Asked without locking the series, so this is the number the next chip would get at this
    // moment, not one set aside.
    if (!lowest_free(db, series, out.start, out.step, out.next, r)) return failed(r.error);
    // Ordering by the lowest row id lists the stations in the order in which they first got a
    // number.
    if (!(r = db.exec("SELECT host, station, count(*) FILTER (WHERE state = 'passed'), count(*) FILTER (WHERE state IN "
                      "('failed', 'burnt')) FROM torvek_numbers WHERE series = $1 GROUP BY host, station "
                      "ORDER BY min(id)",
                      {series}))
             .ok)
        return failed(r.error);
    for (const PgRow& row : r.rows)
        out.stations.push_back({row[0].value_or("-"), row[1].value_or("-"), std::atol(row[2].value_or("0").c_str()),
                                std::atol(row[3].value_or("0").c_str())});
    if (!(r = db.exec("SELECT serial FROM torvek_numbers WHERE series = $1 AND state = 'passed' ORDER BY serial", {series}))
             .ok)
        return failed(r.error);
    for (const PgRow& row : r.rows) out.passed_serials.push_back(uint32_t(std::atoi(row[0].value_or("0").c_str())));
    return true;
}

namespace {

// Every chip of a series within a time range, and the numbers found lost in it, in one
// statement: the chip at its end, a lost number when a run found it lost. The station is
// the one its number was issued to (the path the log names), else the port as given.
constexpr const char* REPORT_RECORDS =
    "SELECT kind, t, port, host, fw, fw_sum, zone, passed, result, reason, serial, issued, id FROM ("
    "SELECT 'chip' AS kind, floor(extract(epoch FROM coalesce(c.ended, c.started)))::bigint AS t, "
    "coalesce(n.station, c.port) AS port, c.host, c.fw, c.fw_sum, c.zone, c.passed, c.result, c.reason, c.serial, "
    "c.serial_issued AS issued, c.id, coalesce(c.ended, c.started) AS at FROM torvek_chips c "
    "LEFT JOIN torvek_numbers n ON n.id = c.number_id WHERE c.series = $1 "
    "UNION ALL SELECT 'unknown', floor(extract(epoch FROM u.settled_at))::bigint, u.station, u.host, NULL, NULL, "
    "NULL, NULL, NULL, NULL, u.serial, u.serial, u.id, u.settled_at FROM torvek_numbers u "
    "WHERE u.series = $1 AND u.state = 'unknown') AS record "
    "WHERE ($2::bigint IS NULL OR at >= to_timestamp($2::bigint)) "
    "AND ($3::bigint IS NULL OR at < to_timestamp($3::bigint + 1)) ORDER BY t, kind, id";

// A zone as the log writes it, "0000-01FF".
bool zone_of(const std::string& text, ChipRecord& chip) {
    unsigned lo = 0, hi = 0;
    char end = 0;
    // The trailing %c catches leftovers: "0000-01FF" converts two fields, "0000-01FFx" three, and
    // only two is accepted. The chip is changed only once the whole text has passed.
    if (std::sscanf(text.c_str(), "%4x-%4x%c", &lo, &hi, &end) != 2 || lo > hi || hi > 0xFFFF) return false;
    chip.zone_lower = uint16_t(lo);
    chip.zone_upper = uint16_t(hi);
    return true;
}

// Keeps no connection between calls. code_ is what the latest call left behind, so failure_code()
// is meaningful right after a call that returned false.
class DbReportSource : public ReportSource {
public:
    DbReportSource(const std::string& conninfo, const std::string& series) : conninfo_(conninfo), series_(series) {}
    std::string describe() const override {
        return trf("database %s, series %s", pg_conninfo_masked(conninfo_).c_str(), series_.c_str());
    }
    bool gives_chips() const override { return true; }
    bool gives_series() const override { return true; }

    bool chips(const TimeRange& range, ChipRecords& out, std::string& why) override {
        out = ChipRecords{};
        PgClient db;
        PgResult r;
        std::vector<SerialLost> found;
        if (!report_open(db, conninfo_, series_, r, found, why, code_)) return false;
        say_found(found);
        // A missing bound is sent as NULL, which the query reads as open on that side. UNTIL
        // covers its whole second: with 1000 the query asks for times below 1001, so a chip that
        // ended at 1000.7 is included.
        auto bound = [](const std::optional<int64_t>& t) { return t ? PgValue{std::to_string(*t)} : PgValue{}; };
        if (!(r = db.exec(REPORT_RECORDS, {series_, bound(range.since), bound(range.until)})).ok) {
            why = "--serial-db " + pg_conninfo_masked(conninfo_) + ": " + r.error;
            return false;
        }
        for (const PgRow& row : r.rows) {
            auto text = [&](size_t i) { return row[i].value_or(""); };
            const std::string where = "torvek_chips id " + text(12);
            const int64_t time = std::atoll(text(1).c_str());
            // For a lost number the query puts the serial in this column too, so both kinds of row
            // read it from the same place.
            const std::optional<uint32_t> issued =
                row[11] ? std::optional<uint32_t>(uint32_t(std::atol(row[11]->c_str()))) : std::nullopt;
            if (text(0) == "unknown") {
                out.unknown.push_back({"torvek_numbers id " + text(12), time, issued.value_or(0),
                                       text(2).empty() ? "-" : text(2), text(3).empty() ? "-" : text(3)});
                continue;
            }
            ChipRecord chip;
            // A row without a time, with results that do not parse or with a malformed zone
            // becomes a problem and the others are still read. A zone that is NULL is accepted,
            // since older rows were written before that column existed.
            if (!row[1] || !parse_log_results(text(8), chip) || (row[6] && !zone_of(text(6), chip))) {
                out.problems.push_back(where + ": " + trf("damaged record '%s'", text(8).c_str()));
                continue;
            }
            chip.where = where;
            chip.time = time;
            chip.port = text(2);
            chip.host = text(3).empty() ? "-" : text(3);
            chip.fw = text(4);
            chip.fw_sum = text(5);
            // A chip whose every operation passed can still have failed after them (its
            // outcome could not be kept): the record's own verdict counts.
            if (text(7) != "t" && chip.passed) {
                chip.passed = false;
                chip.result = row[9] ? text(9) : "failed";
            }
            chip.serial = issued;
            // Column 10 is the number the chip holds, which settle() leaves NULL when the number
            // went back; column 11 is the one it was given.
            chip.serial_used = row[10].has_value();
            out.chips.push_back(chip);
        }
        return true;
    }

    bool series(SeriesState& out, std::string& why) override {
        std::vector<SerialLost> found;
        if (!serial_db_series(conninfo_, series_, out, found, why, code_)) return false;
        say_found(found);
        return true;
    }
    int failure_code() const override { return code_; }

private:
    // mark_dead_runs hands over a lost number only once, so the finder has to speak up: the next
    // report sees it as already unknown and says nothing.
    static void say_found(const std::vector<SerialLost>& found) {
        for (const SerialLost& lost : found)
            // Host and station come from the database: escaped before they reach a terminal.
            std::fprintf(stderr, "torvek: %s\n",
                         printable_text(trf("serial number %u: an earlier run gave it to the chip on %s (host %s) and "
                                            "ended before its outcome was recorded; unknown, never given again",
                                            unsigned(lost.number), lost.port.c_str(), lost.host.c_str()))
                             .c_str());
    }

    std::string conninfo_, series_;
    int code_ = EXIT_NO_CONTACT;
};

}  // namespace

// Nothing is connected or checked here; a wrong connection text or series name shows up at the
// first chips() or series() call.
std::unique_ptr<ReportSource> serial_db_report_source(const std::string& conninfo, const std::string& series) {
    return std::make_unique<DbReportSource>(conninfo, series);
}
