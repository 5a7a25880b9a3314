#pragma once
// Temporary sorted tables of the database file back end: the rows ORDER BY, GROUP BY and DISTINCT
// collect while one statement runs. Each table lives in a file of its own in the temporary folder,
// with the allocator, B-tree and record format of the database file but without header, log, lock
// or compression; Drop deletes the file. A table's bytes reach the file only once they pass
// kTempMemory (temp_filer.h), so a small sort costs no I/O; the default maker's file is made only
// then, so a small sort makes no file at all (a caller's maker is called with the table). Until its
// rows pass that memory too, a table keeps them in a sorted list and makes no tree; every answer
// is the one the tree would give (temp.cpp says when the rows must move to the tree), but for the
// piece handles inside the long cell heads that Get hands back undecoded, which name where the
// table put its pieces. A row in the list whose values need no pieces is kept as it would decode
// from its stored bytes, and the bytes are made only when Get or the move to the tree asks.
//
// Temporary file layout: the allocator's space from offset 0; keys and values are scalar lists in
// which blob-like values are cell heads whose pieces lie in the same file (records.h).
//
// The scalar encoding gives back only the wide kinds (int64, uint64, float64, complex128), so a
// table remembers the type of every key and value position as rows go in (infer) and converts the
// values back as rows come out (enforce). A position's type is that of its latest non-NULL value.
//
// Thread safety: a table and its cursor are used by the one task that runs the plan. The table's
// record store has its own lock and coder, so tables never wait for the database file.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "strata/os_file.h"
#include "zb/file/temp_filer.h"
#include "zb/storage/col.h"
#include "zb/storage/storage.h"

namespace zb::file {

using storage::col;
using storage::Values;

// Makes a new, uniquely named file open for reading and writing in folder `dir` (empty: the
// system's folder for temporary files) whose base name begins with `prefix`.
using TempFileMaker = std::function<common::Result<std::unique_ptr<strata::OSFile>>(
    std::string_view dir, std::string_view prefix)>;

// The default maker: the folder is $TMPDIR when set and not empty, else /tmp; the file is created
// exclusively with mode 0600 (the rows of a query are nobody else's business).
common::Result<std::unique_ptr<strata::OSFile>> TempFile(std::string_view dir,
                                                         std::string_view prefix);

// Sets the type codes of cols from values (making one empty descriptor per value when cols is
// empty): NULL leaves a code alone, an untyped constant is replaced in the list by its typed form,
// a deferred cell gives the code stored first in its head.
common::Status infer(Values& values, std::vector<col>& cols);
// Converts each value in place to its column's type; NULL stays NULL.
common::Status enforce(Values& values, const std::vector<col>& cols);

// A new temporary table in a file from `maker` (the "zb-tmp-" prefix), keys in the engine's row
// order, reversed as a whole when asc is false. A failure leaves no file behind. The table's
// bytes stay in memory until they would pass `memory` bytes, and only then go to the file
// (temp_filer.h); 0 makes the tree at once and writes every change to the file at once.
// The maker is called here, except for the default maker (TempFile) with memory > 0: its file is
// made when the bytes first go to it, and the operation that needed it fails with the maker's
// error when it cannot be made; Drop then still succeeds, with no file to remove.
common::Result<std::shared_ptr<storage::temp>> newFileTemp(const TempFileMaker& maker, bool asc,
                                                           int64_t memory = kTempMemory);

}  // namespace zb::file
