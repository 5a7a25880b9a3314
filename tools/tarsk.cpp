// tarsk: examine a store file from the shell.
//
//   tarsk info FILE              page size, current meta, free-list contents
//   tarsk pages FILE             one line per stored page: id, kind, count, overflow
//   tarsk keys FILE BUCKET       the keys of a top-level bucket, one a line ("/" after a bucket)
//   tarsk get FILE BUCKET KEY... each key's value, one a line
//   tarsk check FILE             the consistency check: one problem a line, or "OK"
//   tarsk copy FILE DEST         a consistent copy of the store, taken beside any writer
//
// info and pages read the file's bytes directly, without the engine or its lock, so they also
// work on a damaged file. keys and get open the store read-only (waiting at most a second for
// the lock), and so do check and copy; check falls back to the file's bytes when the store does not
// open, so it also reports on a file the engine refuses. Values and keys print as text when
// printable, else as "0x" and hexadecimal. Exit status: 0 on success, 1 on an error or a missing
// key, 2 on bad usage.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/format.h"
#include "common/std_fds.h"
#include "tarsk/check.h"
#include "tarsk/db.h"
#include "tarsk/format.h"
#include "tarsk/freelist.h"
#include "tarsk/tx.h"

namespace {

using namespace tarsk;

// Printf-shaped output on a stream; the text may hold any bytes.
template <typename... Args>
void print(std::FILE* out, std::string_view format, const Args&... args) {
  std::string text = common::Sprintf(format, args...);
  std::fwrite(text.data(), 1, text.size(), out);
}

struct Image {
  std::vector<uint8_t> bytes;
  uint64_t pageSize = 4096;
  Meta meta;
  int metaPage = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: tarsk info FILE\n"
               "       tarsk pages FILE\n"
               "       tarsk keys FILE BUCKET\n"
               "       tarsk get FILE BUCKET KEY...\n"
               "       tarsk check FILE\n"
               "       tarsk copy FILE DEST\n");
  return 2;
}

// Every command reads a store file and never makes one: a missing path, and anything that is not a
// regular file (a directory, a FIFO that would block the open, a device such as /dev/zero that
// never ends), is refused before it is opened.
common::Status regularFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    return common::Fail(common::Sprintf("%s: no such file", path));
  }
  if (ec) return common::Fail(common::Sprintf("%s: %s", path, ec.message()));
  if (st.type() != std::filesystem::file_type::regular) {
    return common::Fail(common::Sprintf("%s: not a regular file", path));
  }
  return common::Ok();
}

// Loads the file and picks its current meta the way the engine does.
common::Result<Image> load(const std::string& path) {
  TRY(regularFile(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(common::Sprintf("open %s: cannot read", path));
  Image img;
  img.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (img.bytes.size() < kPageHeaderSize + kMetaSize) return common::Fail(ErrInvalid);
  Meta m0 = Meta::Decode(img.bytes.data() + kPageHeaderSize);
  // The engine's rule: a size that is not a power of two is no size it writes, so it maps the
  // file with its own page size then, and so must this reading.
  uint64_t ps = m0.pageSize;
  if (m0.Validate() && ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0) img.pageSize = ps;
  if (img.bytes.size() < 2 * img.pageSize) return common::Fail("file size too small");
  Meta metas[2] = {m0, Meta::Decode(img.bytes.data() + img.pageSize + kPageHeaderSize)};
  int first = metas[1].txid > metas[0].txid ? 1 : 0;
  common::Status firstErr = metas[first].Validate();
  if (firstErr) {
    img.metaPage = first;
  } else if (metas[1 - first].Validate()) {
    img.metaPage = 1 - first;
  } else {
    return common::Fail(metas[0].Validate().error());
  }
  img.meta = metas[img.metaPage];
  return img;
}

PageView pageAt(const Image& img, pgid id) {
  // Compared before multiplying: a damaged id times the page size wraps to a page in the file.
  if (id > (img.bytes.size() - kPageHeaderSize) / img.pageSize) return {};
  uint64_t off = id * img.pageSize;
  uint64_t size =
      (uint64_t(PageHeader::Decode(img.bytes.data() + off).overflow) + 1) * img.pageSize;
  size = std::min<uint64_t>(size, img.bytes.size() - off);
  return {img.bytes.data() + off, size};
}

common::Result<Freelist> freelistOf(const Image& img) {
  PageView fl = pageAt(img, img.meta.freelist);
  if (!fl) return common::Fail(ErrCorrupt.Wrap("free-list page outside the file"));
  Freelist f;
  TRY(f.Read(fl, img.meta.pgid));
  return f;
}

int info(const Image& img) {
  print(stdout, "Page size: %d\n", img.pageSize);
  print(stdout, "Meta page: %d\n", img.metaPage);
  print(stdout, "Transaction id: %d\n", img.meta.txid);
  print(stdout, "Root page: %d\n", img.meta.root.root);
  print(stdout, "Free-list page: %d\n", img.meta.freelist);
  print(stdout, "High-water mark: %d\n", img.meta.pgid);
  auto f = freelistOf(img);
  if (!f) {
    print(stderr, "tarsk: %s\n", f.error().Message());
    return 1;
  }
  print(stdout, "Free pages: %d\n", f->Count());
  std::string ids;
  for (pgid id : f->Ids()) ids += common::Sprintf("%s%d", ids.empty() ? "" : " ", id);
  print(stdout, "Free ids: [%s]\n", ids);
  return 0;
}

int pages(const Image& img) {
  auto f = freelistOf(img);
  print(stdout, "%8s %-10s %8s %8s\n", "ID", "KIND", "COUNT", "OVERFLOW");
  for (pgid id = 0; id < img.meta.pgid;) {
    PageView p = pageAt(img, id);
    if (!p) {
      print(stdout, "%8d %-10s\n", id, "missing");
      break;
    }
    PageHeader h = p.Header();
    bool isFree = f && f->Freed(id);
    print(stdout, "%8d %-10s %8d %8d\n", id, isFree ? "free" : PageKindText(h.flags), h.count,
          h.overflow);
    // A free page's header is stale; a page in use spans its overflow pages.
    id += isFree ? 1 : uint64_t(h.overflow) + 1;
  }
  return 0;
}

std::string printable(ByteView b) {
  bool text = true;
  for (uint8_t c : b) text = text && c >= 0x20 && c < 0x7f;
  if (text) return std::string(AsText(b));
  return "0x" + common::HexEncode(b, true);
}

// A read-only open would create a missing file: refuse that first.
common::Result<std::unique_ptr<DB>> openReadOnly(const std::string& path) {
  TRY(regularFile(path));
  Options o;
  o.ReadOnly = true;
  o.Timeout = std::chrono::seconds(1);
  return DB::Open(path, 0600, &o);
}

// Runs fn over the named top-level bucket in a read transaction of the store opened read-only.
int withBucket(const std::string& path, const std::string& name,
               const std::function<int(Bucket&)>& fn) {
  auto db = openReadOnly(path);
  if (!db) {
    print(stderr, "tarsk: %s\n", db.error().Message());
    return 1;
  }
  auto tx = (*db)->Begin(false);
  if (!tx) {
    print(stderr, "tarsk: %s\n", tx.error().Message());
    return 1;
  }
  Bucket* b = (*tx)->Bucket(name);
  if (b == nullptr) {
    print(stderr, "tarsk: %s: %s\n", ErrBucketNotFound.Message(), name);
    return 1;
  }
  int rc = fn(*b);
  if ((*tx)->Damage()) {
    print(stderr, "tarsk: %s\n", (*tx)->Damage()->Message());
    rc = 1;
  }
  return rc;
}

int keys(const std::string& path, const std::string& bucket) {
  return withBucket(path, bucket, [](Bucket& b) {
    auto c = b.Cursor();
    for (Entry e = c.First(); e; e = c.Next()) {
      print(stdout, "%s%s\n", printable(e.key), e.isBucket ? "/" : "");
    }
    return 0;
  });
}

int get(const std::string& path, const std::string& bucket, std::vector<std::string> wanted) {
  return withBucket(path, bucket, [&](Bucket& b) {
    int rc = 0;
    for (const auto& k : wanted) {
      auto v = b.Get(k);
      if (!v) {
        print(stderr, "tarsk: key not found: %s\n", k);
        rc = 1;
        continue;
      }
      print(stdout, "%s\n", printable(*v));
    }
    return rc;
  });
}

int check(const std::string& path) {
  int problems = 0;
  auto report = [&](const common::Error& e) {
    print(stdout, "%s\n", e.Message());
    problems++;
  };
  if (auto st = regularFile(path); !st) {
    print(stderr, "tarsk: %s\n", st.error().Message());
    return 1;
  }
  auto db = openReadOnly(path);
  if (!db && db.error().Is(ErrTimeout)) {
    print(stderr, "tarsk: %s\n", db.error().Message());
    return 1;
  }
  if (db) {
    auto tx = (*db)->Begin(false);
    if (!tx) {
      print(stderr, "tarsk: %s\n", tx.error().Message());
      return 1;
    }
    auto queue = (*tx)->Check();
    while (auto e = queue->Take()) report(*e);
  } else {
    print(stderr, "tarsk: the store does not open (%s): checking the file's bytes\n",
          db.error().Message());
    std::ifstream in(path, std::ios::binary);
    // A file this process may not read has no bytes to check; read as none, it was reported as
    // "invalid database".
    if (!in) {
      print(stderr, "tarsk: open %s: cannot read\n", path);
      return 1;
    }
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (auto st = CheckFileImage(bytes, report); !st) {
      print(stderr, "tarsk: %s\n", st.error().Message());
      return 1;
    }
  }
  if (problems == 0) print(stdout, "OK\n");
  return problems == 0 ? 0 : 1;
}

int copy(const std::string& path, const std::string& dest) {
  auto db = openReadOnly(path);
  if (!db) {
    print(stderr, "tarsk: %s\n", db.error().Message());
    return 1;
  }
  auto st = (*db)->View([&](Tx& tx) { return tx.CopyFile(dest, 0600); });
  if (!st) {
    print(stderr, "tarsk: %s\n", st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a file given a closed standard descriptor would receive what the
  // tool prints.
  if (!common::OpenStandardDescriptors()) return 2;
  // A copy past the file-size limit (ulimit -f) then fails with EFBIG and is reported like one
  // on a full disk, instead of the signal ending the tool silently half-way through the file.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "keys" && argc == 4) return keys(argv[2], argv[3]);
  if (cmd == "check" && argc == 3) return check(argv[2]);
  if (cmd == "copy" && argc == 4) return copy(argv[2], argv[3]);
  if (cmd == "get" && argc >= 5) {
    return get(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  }
  if ((cmd != "info" && cmd != "pages") || argc != 3) return usage();
  auto img = load(argv[2]);
  if (!img) {
    print(stderr, "tarsk: %s\n", img.error().Message());
    return 1;
  }
  return cmd == "info" ? info(*img) : pages(*img);
}
