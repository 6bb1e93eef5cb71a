/*
 * Runs the version stamp against real SQLite files, so that what one connection commits can be
 * read through another. The tests open a database in the fixture's folder, stamp it or build the
 * table by hand, then read the version back. The autocommit flag is the probe for transactions: 1
 * means none is open on that connection.
 */
#include "ruvo/util/db_version.hpp"

#include <memory>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

// A real database file, opened afresh for each use.
class DbVersionTest : public ::testing::Test {
 protected:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  using Connection = std::unique_ptr<sqlite3, Closer>;

  Connection open() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "blockchain.sqlite").string().c_str(), &db), SQLITE_OK);
    // The handle is owned even after a failed open, since SQLite usually hands one out then too
    // and it must still be closed.
    return Connection(db);
  }
  // A failed ASSERT leaves this helper, not the calling test.
  void exec(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  int row_count(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM database_version", -1, &statement, nullptr);
    sqlite3_step(statement);
    const int count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    return count;
  }

  // A fixture member, so it outlives the connections, which are locals of the test bodies.
  quorvex::test::TempDir dir_;
};

TEST_F(DbVersionTest, NewDatabaseIsVersionOne) {
  auto db = open();
  EXPECT_EQ(lookup_db_version(db.get()), 1);
}

TEST_F(DbVersionTest, StampedVersionReadsBackOnlyForTwo) {
  for (const int version : {2, 1, 3}) {
    // A stamped file would refuse the next stamp, so it goes first; on the first pass there is
    // nothing to remove.
    std::filesystem::remove(dir_ / "blockchain.sqlite");
    {
      auto db = open();
      set_db_version(db.get(), version);
      EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);  // committed, no transaction left open
    }
    auto db = open();  // a fresh connection sees the committed row
    EXPECT_EQ(lookup_db_version(db.get()), version == 2 ? 2 : 1) << version;
  }
}

TEST_F(DbVersionTest, TableWithoutARowIsVersionOne) {
  auto db = open();
  exec(db.get(), "CREATE TABLE database_version(version int)");
  EXPECT_EQ(lookup_db_version(db.get()), 1);
}

TEST_F(DbVersionTest, SecondStampFailsAtCreateAndKeepsTheRow) {
  auto db = open();
  set_db_version(db.get(), 2);
  try {
    set_db_version(db.get(), 1);
    FAIL() << "second stamp succeeded";
  } catch (const SqliteOperationalError& error) {
    EXPECT_NE(std::string(error.what()).find("already exists"), std::string::npos) << error.what();
  }
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);  // rolled back, nothing left open
  EXPECT_EQ(lookup_db_version(db.get()), 2);
  EXPECT_EQ(row_count(db.get()), 1);
}

TEST_F(DbVersionTest, StampJoinsTheCallersTransaction) {
  auto db = open();
  // BEGIN turns autocommit off, so the stamp's commit has the caller's transaction to end.
  exec(db.get(), "BEGIN");
  exec(db.get(), "CREATE TABLE other(x int)");
  set_db_version(db.get(), 2);
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);  // the commit ended it
  auto second = open();
  EXPECT_EQ(lookup_db_version(second.get()), 2);
}

}  // namespace
}  // namespace ruvo::util
