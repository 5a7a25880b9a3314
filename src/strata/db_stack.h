#pragma once
// DBStack: the layers under a SQL database file, bottom up: the platform file, an OSFiler, an
// InnerFiler from byte 16 (the SQL engine keeps its own header in the first 16 bytes), an
// ACIDFiler0 with the write-ahead log file, and the allocator with compression on. Opening runs
// the log's recovery before anything else reads the database.
//
//   auto s = OpenDBStack(std::move(dbFile), std::move(logFile));
//   (*s)->filer->BeginUpdate(); (*s)->alloc->Alloc(record); (*s)->filer->EndUpdate();
//
// The log's name, creation and removal are the caller's business.
//
// Thread safety: as the layers; one writer at a time.

#include <memory>
#include <span>

#include "strata/acid_filer.h"
#include "strata/allocator.h"
#include "strata/inner_filer.h"
#include "strata/os_file.h"

namespace strata {

// Where the allocator's file starts inside the database file.
constexpr int64_t kDBHeaderSize = 16;

struct DBStack {
  // Destroyed bottom last: the allocator lets go of the filer's hook before the filer goes.
  std::unique_ptr<OSFile> log;
  std::unique_ptr<InnerFiler> inner;
  std::unique_ptr<ACIDFiler0> filer;
  Options allocOptions;
  std::unique_ptr<Allocator> alloc;

  // Closes the database file (through the layers) and the log file; the first error is returned.
  common::Status Close();
};

// Builds the stack over the open database file db and log file log.
common::Result<std::unique_ptr<DBStack>> OpenDBStack(std::unique_ptr<OSFile> db,
                                                     std::unique_ptr<OSFile> log,
                                                     std::span<const WALOption> opts = {});

}  // namespace strata
