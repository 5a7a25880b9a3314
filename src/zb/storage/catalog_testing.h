/*
 * Builds a list of test cases, each pairing a lambda that damages a stored catalogue with the
 * error text a load must answer. The lambdas write only through catalogWriter, so one list can
 * serve different back ends. A case first creates the tables it needs, and an index where index
 * data is the target, then replaces a single record. The values it is not testing stay valid, so
 * that the load gets as far as the check in question; reordering the loader's checks or rewording
 * a message can therefore break cases here.
 */
#pragma once
// The damaged catalogue records that the memory and the file back end's tests both write, each
// with the text a load of the catalogue refuses it with.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zb/storage/catalog.h"

namespace zb::storage {

// Where a case writes its damage, through the back end under test: create makes a table of one
// int64 column "a", set replaces a record's values.
struct catalogWriter {
  std::function<table*(const std::string& name)> create;
  // h may be the root's handle 1 or a handle read from a table that create returned.
  std::function<void(int64_t h, Values v)> set;
};

// One case. Cases reuse the names t and u and some overwrite the root, so each needs a database of
// its own.
struct damagedCatalog {
  const char* what;
  std::function<void(const catalogWriter&)> damage;
  std::string want;
};

inline std::vector<damagedCatalog> damagedCatalogs() {
  using value::Value;
  return {
      {"root of two values",
       [](const catalogWriter& w) {
         // The root record carries one value, so a second one fails on length before any type is
         // looked at.
         w.set(1, {Value::Int64(0), Value::Int64(0)});
       },
       "incompatible DB format"},
      {"root holding a string", [](const catalogWriter& w) { w.set(1, {Value::String("x")}); },
       "corrupted DB: root head has type string"},
      {"table record of five values",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         // The values are the next table's handle (0 ends the list), the column text, the rows
         // head's handle and the name. An indexed table adds the index text and the handle of its
         // roots record, so records have four or six values and five fits neither.
         w.set(t->h, {Value::Int64(0), Value::String("la"), Value::Int64(t->hhead),
                      Value::String("t"), Value::String("")});
       },
       "corrupted DB: table data len 5"},
      {"two tables named t",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         table* u = w.create("u");
         // Only the name is wrong: next still holds t's handle, so a load that reads this record
         // goes on to t and meets the name a second time.
         w.set(u->h, {Value::Int64(t->h), Value::String("la"), Value::Int64(u->hhead),
                      Value::String("t")});
       },
       "corrupted DB: duplicate table metadata for table t"},
      {"next not an integer",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         w.set(t->h, {Value::String("x"), Value::String("la"), Value::Int64(t->hhead),
                      Value::String("t")});
       },
       "corrupted DB: table data[0] of type string"},
      {"column meta not a string",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         w.set(t->h,
               {Value::Int64(0), Value::Int64(1), Value::Int64(t->hhead), Value::String("t")});
       },
       "corrupted DB: table data[1] of type int64"},
      {"rows head handle not an integer",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         w.set(t->h,
               {Value::Int64(0), Value::String("la"), Value::String("h"), Value::String("t")});
       },
       "corrupted DB: table data[2] of type string"},
      {"name not a string",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         w.set(t->h,
               {Value::Int64(0), Value::String("la"), Value::Int64(t->hhead), Value::Int64(3)});
       },
       "corrupted DB: table data[3] of type int64"},
      {"empty field info",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         // Splitting at the bars gives "la", an empty piece and "lb"; the empty one is what the
         // message quotes.
         w.set(t->h, {Value::Int64(0), Value::String("la||lb"), Value::Int64(t->hhead),
                      Value::String("t")});
       },
       "corrupted DB: field info \"\""},
      {"rows head of two values",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         // This damages the record that hhead points to, not the table record, which stays valid.
         w.set(t->hhead, {Value::Int64(0), Value::Int64(0)});
       },
       "corrupted DB: table head data len 2"},
      {"rows head holding a string",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         w.set(t->hhead, {Value::String("x")});
       },
       "corrupted DB: table head data[0] of type string"},
      {"index roots handle not an integer",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         // Column 0 takes index slot 1, because slot 0 belongs to id(); a table of one column thus
         // has two slots and the index text "|nx". ASSERT_TRUE needs a lambda that returns void,
         // and a failure leaves only the lambda, not the test that called it.
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         w.set(t->h, {Value::Int64(0), Value::String("la"), Value::Int64(t->hhead),
                      Value::String("t"), Value::String("|nx"), Value::String("r")});
       },
       "corrupted DB: table data[5] of type string"},
      {"index roots one short",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         // One column needs two roots; this list has only the one for id().
         w.set(t->hxroots, {Value()});
       },
       "corrupted DB: got 1 index roots, expected 2"},
      {"index roots one too many",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         w.set(t->hxroots, {Value(), t->xroots[1], Value()});
       },
       "corrupted DB: got 3 index roots, expected 2"},
      {"index text not a string",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         // The roots handle stays valid because loadIndices checks value 5 and reads the roots
         // before it looks at the text in value 4.
         w.set(t->h, {Value::Int64(0), Value::String("la"), Value::Int64(t->hhead),
                      Value::String("t"), Value::Int64(1), Value::Int64(t->hxroots)});
       },
       "corrupted DB: table data[4] of type int64"},
      {"index text one piece too many",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         // The second bar adds an empty third piece, while the table has two slots.
         w.set(t->h, {Value::Int64(0), Value::String("la"), Value::Int64(t->hhead),
                      Value::String("t"), Value::String("|nx|"), Value::Int64(t->hxroots)});
       },
       "corrupted DB: got 3 index definitions, expected 2"},
      {"index definition without a name",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         // "n" has the leading letter but nothing after it, and loadIndices wants at least two
         // characters.
         w.set(t->h, {Value::Int64(0), Value::String("la"), Value::Int64(t->hhead),
                      Value::String("t"), Value::String("|n"), Value::Int64(t->hxroots)});
       },
       "corrupted DB: invalid index definition \"n\""},
      {"index root a string",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         // The string must stand in slot 1: a root is examined only where the index text has a
         // definition, and slot 0 has none.
         w.set(t->hxroots, {Value(), Value::String("r")});
       },
       "corrupted DB: table index root of type string"},
      {"index text one piece short",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         // Without the leading bar the text is a single piece, so the count fails before any slot
         // is matched to it.
         w.set(t->h, {Value::Int64(0), Value::String("la"), Value::Int64(t->hhead),
                      Value::String("t"), Value::String("nx"), Value::Int64(t->hxroots)});
       },
       "corrupted DB: got 1 index definitions, expected 2"},
      {"index without root",
       [](const catalogWriter& w) {
         table* t = w.create("t");
         ASSERT_TRUE(t->addIndex(false, "x", 0).has_value());
         // Zero has the right type but means that there is no root, which is refused for a slot
         // with a definition.
         w.set(t->hxroots, {Value(), Value::Int64(0)});
       },
       "corrupted DB: missing root for index x"},
  };
}

}  // namespace zb::storage
