// A connection to a PostgreSQL server through libpq, for the serial numbers and chip
// records several benches share. Every statement goes with its values apart from its text
// (PQexecParams): nothing a caller passes is ever pasted into SQL. The password of a
// connection string is never given back in any text: neither the echo nor an error.
#pragma once
#include <optional>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

using PgValue = std::optional<std::string>;  // nullopt: SQL NULL
using PgRow = std::vector<PgValue>;

struct PgResult {
    bool ok = false;
    bool connection_lost = false;  // the connection is gone: the statement may not have run
    std::string sqlstate;          // "42501" for a missing privilege ...
    std::string error;             // the server's or libpq's message, the password masked
    std::vector<PgRow> rows;
    long affected = 0;             // rows an INSERT/UPDATE touched
    // The first row's column COL as text ("" for none or NULL).
    std::string value(size_t col = 0, size_t row = 0) const;
};

// CONNINFO (key=value words or a postgresql:// URI) with its password shown as ***;
// a string libpq cannot read is shown as "(unreadable connection string)".
std::string pg_conninfo_masked(const std::string& conninfo);
// Whether libpq can read CONNINFO; WHY says what is wrong (without the string itself).
bool pg_conninfo_valid(const std::string& conninfo, std::string& why);

class PgClient {
public:
    PgClient() = default;
    ~PgClient() { close(); }
    PgClient(const PgClient&) = delete;
    PgClient& operator=(const PgClient&) = delete;

    // Connects within CONNECT_TIMEOUT_S unless the string sets connect_timeout itself; a
    // connection that stops answering is given up after USER_TIMEOUT_MS. False with the
    // reason (the password masked).
    bool connect(const std::string& conninfo, std::string& why);
    // Connects again with the same string (the server restarted, the network came back).
    bool reconnect(std::string& why);
    bool connected() const;
    PgResult exec(const char* sql, const std::vector<PgValue>& params = {});
    void close();
    // The text with every occurrence of the connection's password replaced by ***.
    std::string masked(const std::string& text) const;

    static constexpr int CONNECT_TIMEOUT_S = 10;
    static constexpr int USER_TIMEOUT_MS = 10000;

private:
    PGconn* conn_ = nullptr;
    std::string conninfo_;
    std::string password_;
};
