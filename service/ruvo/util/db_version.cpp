/*
 * Reads and writes a version number kept in a one-column SQLite table. Lookup falls back to 1
 * whenever the table, its row or a recognised value is absent; stamping creates the table and
 * inserts the number. Both go through the helpers below, which turn SQLite result codes into
 * exceptions and finalize statements on every path.
 */
#include "ruvo/util/db_version.hpp"

#include <memory>

#include <sqlite3.h>

namespace ruvo::util {

namespace {

[[noreturn]] void throw_sqlite(sqlite3* db, int code) {
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The low byte is the primary code, so extended forms such as 257 (1 + 256) also count as
  // SQLITE_ERROR. Callers rely on this split: lookup_db_version catches just the operational kind.
  if ((code & 0xff) == SQLITE_ERROR) throw SqliteOperationalError(message, code);
  throw SqliteError(message, code);
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw_sqlite(db, rc);
  }
  return Statement(statement);
}

// For statements whose rows don't matter: it steps once, and a returned row counts as success.
void execute(sqlite3* db, const char* sql) {
  Statement statement = prepare(db, sql);
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw_sqlite(db, rc);
}

}  // namespace

int lookup_db_version(sqlite3* db) {
  Statement statement;
  try {
    statement = prepare(db, "SELECT * from database_version");
  } catch (const SqliteOperationalError&) {
    return 1;  // no such table: a database from before the record existed
  }
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) {
    if ((rc & 0xff) == SQLITE_ERROR) return 1;
    throw_sqlite(db, rc);
  }
  switch (sqlite3_column_type(statement.get(), 0)) {
    case SQLITE_INTEGER:
      // Only the first column of the first row counts: 2 or 2.0 gives 2, while 3, NULL or a text
      // gives 1.
      return sqlite3_column_int64(statement.get(), 0) == 2 ? 2 : 1;
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement.get(), 0) == 2.0 ? 2 : 1;
    default:
      return 1;
  }
}

// Works once per database: CREATE TABLE fails if the table exists, and that error reaches the
// caller.
void set_db_version(sqlite3* db, int version) {
  // In autocommit mode the stamp is one transaction of our own, so a failed
  // step leaves nothing half done; inside the caller's transaction the steps
  // join it and the commit ends it.
  const bool own_transaction = sqlite3_get_autocommit(db) != 0;
  if (own_transaction) execute(db, "BEGIN");
  try {
    execute(db, "CREATE TABLE database_version(version int)");
    Statement insert = prepare(db, "INSERT INTO database_version VALUES (?)");
    const int bind_rc = sqlite3_bind_int64(insert.get(), 1, version);
    if (bind_rc != SQLITE_OK) throw_sqlite(db, bind_rc);
    const int rc = sqlite3_step(insert.get());
    if (rc != SQLITE_DONE) throw_sqlite(db, rc);
    // Finalizes the insert, so it is no longer open when COMMIT runs.
    insert.reset();
    execute(db, "COMMIT");
  } catch (...) {
    // Some errors make SQLite roll back by itself, hence the second autocommit check. The result
    // of ROLLBACK is ignored so that the first error is the one rethrown.
    if (own_transaction && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace ruvo::util
