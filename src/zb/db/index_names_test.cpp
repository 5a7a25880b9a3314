// Index names are unique in a database file, across its tables; CREATE INDEX, CREATE TABLE and
// DROP INDEX find a name wherever it is. These scripts move names between tables inside committed
// and rolled-back transaction levels, so that a name look-up that kept a stale answer shows up as
// a wrong error, or a missing one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zb/db/db.h"

namespace zb::db {
namespace {

struct Step {
  std::string text;
  std::string err;  // empty: must succeed
};

void runSteps(DB& db, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].text);
    TCtx ctx;
    auto r = db.Run(&ctx, steps[i].text);
    EXPECT_EQ(r.err ? r.err->Message() : std::string(), steps[i].err) << "step " << i;
  }
}

TEST(IndexNames, FoundAcrossTablesThroughLevelsAndReopen) {
  char tmpl[] = "/tmp/zb_index_names_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string name = std::string(tmpl) + "/x.zb";
  const std::string ixOnB = "CREATE INDEX ix ON b (y);";
  const std::string takenByA = "CREATE INDEX: table a already has an index named ix";
  const std::string takenByB = "CREATE INDEX: table b already has an index named ix";
  {
    file::Options opts;
    opts.CanCreate = true;
    auto db = OpenFile(name, std::move(opts));
    ASSERT_TRUE(db) << db.error().Message();
    runSteps(
        **db,
        {
            {"BEGIN TRANSACTION; CREATE TABLE a (x int64); CREATE TABLE b (y int64);"
             "CREATE INDEX ix ON a (x); COMMIT;",
             ""},
            {"BEGIN TRANSACTION;" + ixOnB + "COMMIT;", takenByA},
            {"BEGIN TRANSACTION; CREATE INDEX IF NOT EXISTS ix ON b (y); COMMIT;", ""},
            {"SELECT * FROM ix;", "table ix does not exist"},
            // A dropped index comes back with the rollback of its level.
            {"BEGIN TRANSACTION; DROP INDEX ix; CREATE INDEX ix ON b (y); ROLLBACK;", ""},
            {"BEGIN TRANSACTION;" + ixOnB + "COMMIT;", takenByA},
            // So does a dropped table with its indices, from an inner level too, also when
            // the name was given to another table meanwhile.
            {"BEGIN TRANSACTION; BEGIN TRANSACTION; DROP TABLE a; COMMIT; ROLLBACK;", ""},
            {"BEGIN TRANSACTION;" + ixOnB + "COMMIT;", takenByA},
            {"BEGIN TRANSACTION; BEGIN TRANSACTION; DROP TABLE a;" + ixOnB + "COMMIT; ROLLBACK;",
             ""},
            {"BEGIN TRANSACTION;" + ixOnB + "COMMIT;", takenByA},
            // A failing statement rolls its run back, and the index made before it.
            {"BEGIN TRANSACTION; CREATE INDEX q ON b (y); CREATE INDEX q ON a (x); COMMIT;",
             "CREATE INDEX: table b already has an index named q"},
            {"BEGIN TRANSACTION; DROP INDEX q; COMMIT;", "DROP INDEX: index q does not exist"},
            // Committed, the drop frees the name for another table.
            {"BEGIN TRANSACTION; DROP TABLE a; COMMIT;", ""},
            {"BEGIN TRANSACTION; CREATE INDEX IF NOT EXISTS ix ON b (y); COMMIT;", ""},
            {"BEGIN TRANSACTION;" + ixOnB + "COMMIT;", takenByB},
            // An index made in an inner level that the outer level rolls back is gone.
            {"BEGIN TRANSACTION; CREATE TABLE c (z int64); BEGIN TRANSACTION;"
             "CREATE INDEX iz ON c (z); COMMIT; ROLLBACK;",
             ""},
            {"BEGIN TRANSACTION; DROP INDEX iz; COMMIT;", "DROP INDEX: index iz does not exist"},
            {"BEGIN TRANSACTION; CREATE TABLE c (z int64); BEGIN TRANSACTION;"
             "CREATE INDEX iz ON c (z); COMMIT; COMMIT;",
             ""},
            {"BEGIN TRANSACTION; CREATE TABLE iz (w int64); COMMIT;",
             "CREATE TABLE: table c has index iz"},
            // Expression indices share the names.
            {"BEGIN TRANSACTION; CREATE INDEX ie ON c (z + 1); COMMIT;", ""},
            {"BEGIN TRANSACTION; CREATE INDEX ie ON b (y); COMMIT;",
             "CREATE INDEX: table c already has an index named ie"},
            {"BEGIN TRANSACTION; DROP INDEX ie; CREATE INDEX ie ON b (y * 2); COMMIT;", ""},
            // A table dropped and made again under the same name has none of the old ones.
            {"BEGIN TRANSACTION; DROP TABLE c; CREATE TABLE c (z int64); COMMIT;", ""},
            {"BEGIN TRANSACTION; CREATE INDEX iz ON b (id()); COMMIT;", ""},
            {"BEGIN TRANSACTION; CREATE INDEX iz ON c (z); COMMIT;",
             "CREATE INDEX: table b already has an index named iz"},
        });
    EXPECT_TRUE((*db)->Close());
  }
  // Read back from the file.
  auto db = OpenFile(name);
  ASSERT_TRUE(db) << db.error().Message();
  runSteps(**db,
           {
               {"BEGIN TRANSACTION; CREATE INDEX ix ON c (z); COMMIT;",
                "CREATE INDEX: table b already has an index named ix"},
               {"BEGIN TRANSACTION; CREATE INDEX ie ON c (z); COMMIT;",
                "CREATE INDEX: table b already has an index named ie"},
               {"BEGIN TRANSACTION; CREATE TABLE iz (w int64); COMMIT;",
                "CREATE TABLE: table b has index iz"},
               {"BEGIN TRANSACTION; DROP INDEX iz; DROP INDEX ix; DROP INDEX ie; COMMIT;", ""},
               {"BEGIN TRANSACTION; CREATE INDEX ix ON c (z); CREATE INDEX iz ON c (id());"
                "CREATE INDEX ie ON c (z + 2); COMMIT;",
                ""},
           });
  EXPECT_TRUE((*db)->Close());
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zb::db
