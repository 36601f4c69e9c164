/*
 * Wraps libpq so that callers deal in strings, optionals and plain structs, and releases every
 * libpq object before its result is handed back. Connecting stores the connection string and the
 * password parsed out of it; reconnecting reuses both, and statements then run on the one
 * connection held. A failed statement is reported in the returned result, not thrown, with a flag
 * telling a lost connection from a refused statement. libpq's error text is folded to one line and
 * masked on its way out.
 */
#include "platform/pg_client.h"

#include <libpq-fe.h>

#include <string>

namespace {

// key=value with the value quoted as libpq reads it back.
std::string conninfo_word(const char* key, const std::string& value) {
    std::string quoted;
    for (char c : value) {
        // Both characters are special inside libpq's quotes: a'b\c becomes 'a\'b\\c'.
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return std::string(key) + "='" + quoted + "'";
}

// Lets libpq do the parsing, so key=value words and URIs both work. Gives "" when there is no
// password or the string does not parse.
std::string password_of(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
    std::string password;
    if (!options) return password;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val) password = o->val;
    PQconninfoFree(options);
    return password;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    if (what.empty()) return text;
    // The search resumes after the inserted text, so replacing "*" by "***" ends: "a*b" becomes
    // "a***b" and the next look starts at b. An empty search text would match everywhere, hence
    // the early return.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// libpq's messages end with a newline and may run over several lines: one line.
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\t') c = ' ';
        // Runs of blanks shrink to one: "x\n  y" becomes "x y".
        if (c != ' ' || line.empty() || line.back() != ' ') line += c;
    }
    return line;
}

}  // namespace

std::string PgResult::value(size_t col, size_t row) const {
    // The row is checked before its columns are looked at. A NULL and an empty text both come back
    // as "".
    if (row >= rows.size() || col >= rows[row].size() || !rows[row][col]) return "";
    return *rows[row][col];
}

std::string pg_conninfo_masked(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return "(unreadable connection string)";
    std::string shown;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        // libpq lists every option it knows; those the string did not set have no value.
        if (!o->val) continue;
        const std::string key = o->keyword;
        shown += (shown.empty() ? "" : " ") + conninfo_word(o->keyword, key == "password" ? "***" : o->val);
    }
    PQconninfoFree(options);
    return shown;
}

bool pg_conninfo_valid(const std::string& conninfo, std::string& why) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options) PQconninfoFree(options);
    // libpq's message names the part it could not read; a password may be that part.
    why = error ? replace_all(one_line(error), password_of(conninfo), "***") : "";
    if (error) PQfreemem(error);
    if (!options && why.empty()) why = "not a connection string";
    return options != nullptr;
}

bool PgClient::connect(const std::string& conninfo, std::string& why) {
    close();
    conninfo_ = conninfo;
    // Stored before the attempt, since a failed connect already masks its message with it.
    password_ = password_of(conninfo);
    return reconnect(why);
}

bool PgClient::reconnect(std::string& why) {
    if (conn_) PQfinish(conn_);
    const std::string timeout = std::to_string(CONNECT_TIMEOUT_S), user_timeout = std::to_string(USER_TIMEOUT_MS);
    // Our defaults first: the string's own words come after them and override them.
    const char* keys[] = {"connect_timeout", "tcp_user_timeout", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), user_timeout.c_str(), "5", "2", "3", "torvek", conninfo_.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a whole connection string. A failed connection
    // object is kept for its message and freed by the next reconnect or close.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    why = masked(one_line(conn_ ? PQerrorMessage(conn_) : "out of memory"));
    if (why.empty()) why = "cannot connect";
    return false;
}

// Reads the state libpq last noted, without asking the server, so a dead link may show only after
// a statement fails.
bool PgClient::connected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

PgResult PgClient::exec(const char* sql, const std::vector<PgValue>& params) {
    PgResult r;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        r.connection_lost = true;
        r.error = "no connection to the server";
        return r;
    }
    std::vector<const char*> values;
    // These pointers borrow from params, which outlives the call; a null pointer is sent as SQL
    // NULL.
    for (const PgValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* res = PQexecParams(conn_, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    r.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (res && status == PGRES_TUPLES_OK) {
        const int rows = PQntuples(res), cols = PQnfields(res);
        for (int i = 0; i < rows; ++i) {
            PgRow row;
            // PQgetvalue gives an empty string for NULL too, so NULL has to be asked for
            // separately.
            for (int c = 0; c < cols; ++c)
                row.push_back(PQgetisnull(res, i, c) ? PgValue{} : PgValue{PQgetvalue(res, i, c)});
            r.rows.push_back(std::move(row));
        }
    }
    if (res) {
        const char* affected = PQcmdTuples(res);
        // The count arrives as text, empty for commands that have none, which std::stol would
        // throw on.
        r.affected = affected && *affected ? std::stol(affected) : 0;
    }
    if (!r.ok) {
        const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        r.sqlstate = state ? state : "";
        r.error = masked(one_line(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_)));
        if (r.error.empty()) r.error = masked(one_line(PQerrorMessage(conn_)));
        // Class 08 is the connection's; a server shutting down says 57P01.
        r.connection_lost = PQstatus(conn_) != CONNECTION_OK || r.sqlstate.rfind("08", 0) == 0 ||
                            r.sqlstate == "57P01" || r.sqlstate == "57P02" || r.sqlstate == "57P03";
    }
    // Cleared last: the state and message read above belong to the result.
    if (res) PQclear(res);
    return r;
}

// May be called repeatedly; the stored string stays, so reconnect still works afterwards.
void PgClient::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

std::string PgClient::masked(const std::string& text) const { return replace_all(text, password_, "***"); }
