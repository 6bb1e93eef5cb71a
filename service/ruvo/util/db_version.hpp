#pragma once
// The schema version of a SQLite database, kept in the database as the
// one-row table database_version(version int). A database without the
// record reads as version 1; 2 is the only other value recognised.
//
// The connection is the caller's: these functions neither open nor close
// it. They block until done; use one connection from one thread at a time.
// (Only the synchronous forms exist: nothing here runs on an asynchronous
// connection.)

#include <stdexcept>
#include <string>

struct sqlite3;

namespace ruvo::util {

// A failure reported by SQLite; `code` is SQLite's (extended) result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// SQLite's plain SQLITE_ERROR: a failing statement, a missing table, a
// table that already exists.
class SqliteOperationalError : public SqliteError {
 public:
  using SqliteError::SqliteError;
};

// 2 when the first row of "SELECT * from database_version" holds 2, else 1
// (no table, no row, another value). Other failures propagate (SqliteError).
int lookup_db_version(sqlite3* db);

// Stamps the database: "CREATE TABLE database_version(version int)", then
// "INSERT INTO database_version VALUES (?)" with `version`, then commit.
// On a connection in autocommit mode the three steps form one transaction,
// rolled back when a step fails; inside the caller's open transaction they
// join it and the commit ends it. A database that already has the table
// fails at the create statement (SqliteOperationalError) and keeps its row.
void set_db_version(sqlite3* db, int version);

}  // namespace ruvo::util
