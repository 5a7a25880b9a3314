// strata: examine the storage engine's encodings from the shell.
//
//   strata scalars enc ITEM...   the encoded scalar list in hexadecimal, bytes separated by blanks
//   strata scalars dec HEX       the items of an encoded list, one a line
//   strata compak enc            compresses standard input to standard output
//   strata compak dec            decompresses standard input to standard output
//   strata alloc FILE OP...      runs allocator operations on FILE (made when missing):
//                                  a:N        stores N bytes of 'x', prints the handle
//                                  a:hex:HEX  stores the bytes, prints the handle
//                                  g:H        prints the content of handle H in hexadecimal
//                                  r:H:N      replaces H's content by N bytes of 'x'
//                                  r:H:hex:HEX  replaces it by the bytes
//                                  f:H        frees H
//                                The first failing operation prints its error and ends the run.
//   strata verify FILE           checks an allocator file; prints its statistics on one line, or
//                                the first problem found (exit status 1)
//   strata btree FILE|mem CMD... runs B-tree commands on the tree whose root-pointer block is
//                                handle 1 of FILE (made, with compression on, when FILE is new)
//                                or on a tree in memory:
//                                  set KEY VALUE  stores VALUE under KEY
//                                  get KEY        prints the value quoted, or <none>
//                                  scan           prints every key and value quoted, in order
//                                  dump           the items decoded as scalar lists
//                                  tree           the page structure
//                                  fill N         stores keys i:0..i:N-1 (scalar lists) with
//                                                 values s:v0.. in random order
//                                  del KEY        removes KEY (an absent key is no error)
//                                  delete-all     removes every item, printing how many
//                                  check          checks the tree's structure, prints "ok"
//                                KEY and VALUE are texts, or hex:HEX for any bytes.
//   strata wal DB open           opens the database DB with its log DB.wal as the SQL engine
//                                does (recovering from the log), prints what the recovery did
//                                and the allocator's statistics
//   strata wal DB write OP...    runs the allocator operations (as for alloc) in one transaction
//   strata wal DB crash-after K OP...
//                                as write, but the process ends (exit status 3) just before the
//                                (K+1)th write, truncation or sync of either file
//
// Items are written as i:-257 (signed), u:0 (unsigned), f:0.1 (float), c:1,0 (complex), s:abc
// (text), b:6162 (bytes in hexadecimal), null, true and false; dec prints them in the same form.
// Exit status: 0 on success, 1 on an error (its text on standard error), 2 on bad usage.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/format.h"
#include "common/std_fds.h"
#include "compak/compak.h"
#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/db_stack.h"
#include "strata/errors.h"
#include "strata/mem_filer.h"
#include "strata/os_filer.h"
#include "strata/scalars.h"

namespace {

using strata::Scalar;

int usage() {
  std::fprintf(stderr,
               "usage: strata scalars enc ITEM...\n"
               "       strata scalars dec HEX\n"
               "       strata compak enc|dec <IN >OUT\n"
               "       strata alloc FILE a:N|a:hex:HEX|g:H|r:H:N|r:H:hex:HEX|f:H...\n"
               "       strata verify FILE\n"
               "       strata btree FILE|mem set K V|get K|del K|scan|dump|tree|fill "
               "N|delete-all|check...\n"
               "       strata wal DB open|write OP...|crash-after K OP...\n");
  return 2;
}

int fail(const std::string& message) {
  std::fflush(stdout);  // what the operations before printed comes first
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

std::optional<double> parseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != 0) return std::nullopt;
  return v;
}

// One ITEM argument as a scalar; nothing when it is not one.
std::optional<Scalar> parseItem(const std::string& arg) {
  if (arg == "null") return Scalar(nullptr);
  if (arg == "true") return Scalar(true);
  if (arg == "false") return Scalar(false);
  if (arg.size() < 2 || arg[1] != ':') return std::nullopt;
  const std::string v = arg.substr(2);
  char* end = nullptr;
  errno = 0;
  switch (arg[0]) {
    case 'i': {
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || errno != 0) return std::nullopt;
      return Scalar(int64_t{n});
    }
    case 'u': {
      if (v.empty() || v[0] == '-') return std::nullopt;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (*end != 0 || errno != 0) return std::nullopt;
      return Scalar(uint64_t{n});
    }
    case 'f': {
      auto f = parseFloat(v);
      if (!f) return std::nullopt;
      return Scalar(*f);
    }
    case 'c': {
      size_t comma = v.find(',');
      if (comma == std::string::npos) return std::nullopt;
      auto re = parseFloat(v.substr(0, comma)), im = parseFloat(v.substr(comma + 1));
      if (!re || !im) return std::nullopt;
      return Scalar(std::complex<double>(*re, *im));
    }
    case 's':
      return Scalar(v);
    case 'b': {
      auto b = common::HexDecode(v);
      if (!b) return std::nullopt;
      return Scalar(common::Bytes(b->begin(), b->end()));
    }
    default:
      return std::nullopt;
  }
}

std::string itemText(const Scalar& s) {
  struct {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return common::Sprintf("i:%d", v); }
    std::string operator()(uint64_t v) const { return common::Sprintf("u:%d", v); }
    std::string operator()(double v) const { return common::Sprintf("f:%v", v); }
    std::string operator()(std::complex<double> v) const {
      return common::Sprintf("c:%v,%v", v.real(), v.imag());
    }
    std::string operator()(const std::vector<uint8_t>& b) const {
      return "b:" + common::HexEncode(b, true);
    }
    std::string operator()(const std::string& t) const { return "s:" + t; }
  } visit;
  return std::visit(visit, static_cast<const Scalar::variant&>(s));
}

int scalarsEnc(const std::vector<std::string>& args) {
  std::vector<Scalar> items;
  for (const auto& a : args) {
    auto item = parseItem(a);
    if (!item) return usage();
    items.push_back(std::move(*item));
  }
  auto enc = strata::EncodeScalars(items);
  if (!enc) return fail(enc.error().Message());
  std::string out;
  for (uint8_t b : *enc) out += (out.empty() ? "" : " ") + common::Sprintf("%02x", b);
  std::printf("%s\n", out.c_str());
  return 0;
}

int scalarsDec(const std::string& hex) {
  auto b = common::HexDecode(hex);
  if (!b) return fail(b.error().Message());
  auto dec = strata::DecodeScalars(*b);
  if (!dec) return fail(dec.error().Message());
  for (const auto& s : *dec) std::printf("%s\n", itemText(s).c_str());
  return 0;
}

int compakFilter(bool encode) {
  std::vector<uint8_t> in(std::istreambuf_iterator<char>(std::cin), {});
  common::Buffer buf;
  std::span<const uint8_t> out;
  if (encode) {
    out = compak::Encode(buf, in);
  } else {
    auto dec = compak::Decode(buf, in);
    if (!dec) return fail(dec.error().Message());
    out = *dec;
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return fail("write: stdout");
  return std::fflush(stdout) == 0 ? 0 : fail("write: stdout");
}

std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != 0 || errno != 0) return std::nullopt;
  return v;
}

// A content argument: N bytes of 'x', or hex:HEX.
std::optional<std::vector<uint8_t>> parseContent(const std::string& s) {
  if (s.starts_with("hex:")) {
    auto b = common::HexDecode(s.substr(4));
    if (!b) return std::nullopt;
    return std::vector<uint8_t>(b->begin(), b->end());
  }
  auto n = parseInt(s);
  if (!n || *n < 0 || *n > 1 << 20) return std::nullopt;
  return std::vector<uint8_t>(*n, 'x');
}

struct AllocOp {
  char op;
  int64_t h = 0;
  std::vector<uint8_t> content;
};

std::optional<AllocOp> parseAllocOp(const std::string& arg) {
  if (arg.size() < 3 || arg[1] != ':') return std::nullopt;
  AllocOp op;
  op.op = arg[0];
  const std::string rest = arg.substr(2);
  if (op.op == 'a') {
    auto c = parseContent(rest);
    if (!c) return std::nullopt;
    op.content = std::move(*c);
    return op;
  }
  const size_t colon = rest.find(':');
  auto h = parseInt(rest.substr(0, colon));
  if (!h) return std::nullopt;
  op.h = *h;
  if ((op.op == 'g' || op.op == 'f') && colon == std::string::npos) return op;
  if (op.op != 'r' || colon == std::string::npos) return std::nullopt;
  auto c = parseContent(rest.substr(colon + 1));
  if (!c) return std::nullopt;
  op.content = std::move(*c);
  return op;
}

// Runs the operations in order, printing handles and contents; the first error ends the run.
common::Status runOps(strata::Allocator& a, const std::vector<AllocOp>& ops) {
  for (const auto& op : ops) {
    common::Status st = common::Ok();
    switch (op.op) {
      case 'a': {
        auto h = a.Alloc(op.content);
        if (h) std::printf("%lld\n", static_cast<long long>(*h));
        if (!h) st = common::Fail(h.error());
        break;
      }
      case 'g': {
        common::Buffer buf;
        auto got = a.Get(buf, op.h);
        if (got) std::printf("%s\n", common::HexEncode(*got, true).c_str());
        if (!got) st = common::Fail(got.error());
        break;
      }
      case 'r':
        st = a.Realloc(op.h, op.content);
        break;
      default:
        st = a.Free(op.h);
    }
    if (!st) return st;
  }
  return common::Ok();
}

std::optional<std::vector<AllocOp>> parseAllocOps(const std::vector<std::string>& args) {
  std::vector<AllocOp> ops;
  for (const auto& a : args) {
    auto op = parseAllocOp(a);
    if (!op) return std::nullopt;
    ops.push_back(std::move(*op));
  }
  return ops;
}

int allocRun(const std::string& path, const std::vector<std::string>& args) {
  auto ops = parseAllocOps(args);
  if (!ops) return usage();
  auto file = strata::OpenOSFile(path);
  if (!file) return fail(file.error().Message());
  auto filer = strata::NewOSFiler(std::move(*file));
  strata::Options opts;
  auto a = strata::NewAllocator(filer.get(), &opts);
  if (!a) return fail(a.error().Message());
  if (auto st = runOps(**a, *ops); !st) return fail(st.error().Message());
  if (auto s = filer->Sync(); !s) return fail(s.error().Message());
  if (auto c = filer->Close(); !c) return fail(c.error().Message());
  return 0;
}

int printStats(strata::Allocator& a);

int verifyRun(const std::string& path) {
  // The check only reads: a FIFO would block its open, and a device (/dev/zero, /dev/null) holds
  // no allocator file but would be taken for a new one, empty, and written to.
  std::error_code ec;
  auto type = std::filesystem::status(path, ec).type();
  if (!ec && type != std::filesystem::file_type::regular) {
    return fail(path + ": not a regular file");
  }
  auto file = strata::OpenOSFile(path, O_RDONLY);
  if (!file) return fail(file.error().Message());
  auto filer = strata::NewOSFiler(std::move(*file));
  // An allocator made on an empty file writes its table first, which a read-only check cannot.
  if (auto size = filer->Size(); size && *size == 0) return fail(path + ": empty file");
  strata::Options opts;
  auto a = strata::NewAllocator(filer.get(), &opts);
  if (!a) return fail(a.error().Message());
  return printStats(**a);
}

int printStats(strata::Allocator& a) {
  auto bitmap = strata::NewMemFiler();
  strata::AllocStats st;
  if (auto v = a.Verify(*bitmap, nullptr, &st); !v) return fail(v.error().Message());
  std::printf(
      "Handles: %lld, Compression: %lld, TotalAtoms: %lld, AllocBytes: %lld, AllocAtoms: %lld, "
      "Relocations: %lld, FreeAtoms: %lld\n",
      static_cast<long long>(st.Handles), static_cast<long long>(st.Compression),
      static_cast<long long>(st.TotalAtoms), static_cast<long long>(st.AllocBytes),
      static_cast<long long>(st.AllocAtoms), static_cast<long long>(st.Relocations),
      static_cast<long long>(st.FreeAtoms));
  return 0;
}

// A KEY or VALUE argument: a text, or hex:HEX.
std::optional<std::vector<uint8_t>> parseBytes(const std::string& s) {
  if (s.starts_with("hex:")) {
    auto b = common::HexDecode(s.substr(4));
    if (!b) return std::nullopt;
    return std::vector<uint8_t>(b->begin(), b->end());
  }
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string quoted(std::span<const uint8_t> b) {
  return common::Sprintf("%q", std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

struct BTreeCmd {
  std::string name;
  std::vector<uint8_t> key, value;
  int64_t n = 0;
};

// The commands after FILE|mem; nothing when one is malformed.
std::optional<std::vector<BTreeCmd>> parseBTreeCmds(const std::vector<std::string>& args) {
  std::vector<BTreeCmd> cmds;
  for (size_t i = 0; i < args.size(); ++i) {
    BTreeCmd c{args[i], {}, {}, 0};
    auto operand = [&]() -> std::optional<std::vector<uint8_t>> {
      if (i + 1 >= args.size()) return std::nullopt;
      return parseBytes(args[++i]);
    };
    if (c.name == "set" || c.name == "get" || c.name == "del") {
      auto k = operand();
      if (!k) return std::nullopt;
      c.key = std::move(*k);
      if (c.name == "set") {
        auto v = operand();
        if (!v) return std::nullopt;
        c.value = std::move(*v);
      }
    } else if (c.name == "fill") {
      if (i + 1 >= args.size()) return std::nullopt;
      auto n = parseInt(args[++i]);
      if (!n || *n < 0) return std::nullopt;
      c.n = *n;
    } else if (c.name != "scan" && c.name != "dump" && c.name != "tree" && c.name != "delete-all" &&
               c.name != "check") {
      return std::nullopt;
    }
    cmds.push_back(std::move(c));
  }
  return cmds;
}

common::Status btreeCmd(strata::BTree& t, const BTreeCmd& c) {
  if (c.name == "set") return t.Set(c.key, c.value);
  if (c.name == "del") return t.Delete(c.key);
  if (c.name == "check") {
    TRY(t.Check());
    std::printf("ok\n");
    return common::Ok();
  }
  if (c.name == "delete-all") {
    int64_t n = 0;
    for (bool empty = TRY(t.First()) == std::nullopt; !empty; ++n) empty = TRY(t.DeleteAny());
    std::printf("%lld\n", static_cast<long long>(n));
    return common::Ok();
  }
  if (c.name == "get") {
    auto v = TRY(t.Get(c.key));
    std::printf("%s\n", v ? quoted(*v).c_str() : "<none>");
    return common::Ok();
  }
  if (c.name == "scan") {
    auto e = t.SeekFirst();
    if (!e) return strata::IsEOF(e.error()) ? common::Ok() : common::Fail(e.error());
    for (;;) {
      auto item = e->Next();
      if (!item) return strata::IsEOF(item.error()) ? common::Ok() : common::Fail(item.error());
      std::printf("%s %s\n", quoted(item->key).c_str(), quoted(item->value).c_str());
    }
  }
  if (c.name == "dump") {
    auto st = t.Dump([](std::string_view s) -> common::Status {
      if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size())
        return common::Fail("write: stdout");
      return common::Ok();
    });
    if (!st && strata::IsEOF(st.error())) return common::Ok();  // an empty tree prints nothing
    return st;
  }
  if (c.name == "tree") {
    std::printf("%s\n", TRY(t.String()).c_str());
    return common::Ok();
  }
  std::vector<int64_t> order(c.n);
  for (int64_t i = 0; i < c.n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  for (int64_t i : order) {
    auto k = TRY(strata::EncodeScalars(i));
    auto v = TRY(strata::EncodeScalars(common::Sprintf("v%d", i)));
    TRY(t.Set(k, v));
  }
  return common::Ok();
}

int btreeRun(const std::string& path, const std::vector<std::string>& args) {
  auto cmds = parseBTreeCmds(args);
  if (!cmds) return usage();
  if (path == "mem") {
    strata::BTree t = strata::NewBTree(nullptr);
    for (const auto& c : *cmds) {
      if (auto st = btreeCmd(t, c); !st) return fail(st.error().Message());
    }
    return 0;
  }
  auto file = strata::OpenOSFile(path);
  if (!file) return fail(file.error().Message());
  auto filer = strata::NewOSFiler(std::move(*file));
  strata::Options opts;
  auto a = strata::NewAllocator(filer.get(), &opts);
  if (!a) return fail(a.error().Message());
  (*a)->Compress = true;
  auto size = filer->Size();
  if (!size) return fail(size.error().Message());
  strata::BTree t;
  if (*size == strata::fltSz) {
    auto made = strata::CreateBTree(a->get(), nullptr);
    if (!made) return fail(made.error().Message());
    t = made->first;
  } else {
    auto opened = strata::OpenBTree(a->get(), nullptr, 1);
    if (!opened) return fail(opened.error().Message());
    t = *opened;
  }
  for (const auto& c : *cmds) {
    if (auto st = btreeCmd(t, c); !st) return fail(st.error().Message());
  }
  if (auto s = filer->Sync(); !s) return fail(s.error().Message());
  if (auto c = filer->Close(); !c) return fail(c.error().Message());
  return 0;
}

// A platform file that ends the process just before its owner's (K+1)th write, truncation or
// sync, counted over every file made with the same counter: a crash at a chosen point.
class CrashingFile final : public strata::OSFile {
 public:
  CrashingFile(std::unique_ptr<strata::OSFile> f, int64_t* left) : f_(std::move(f)), left_(left) {}
  common::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  strata::IOResult Read(std::span<uint8_t> b) override { return f_->Read(b); }
  strata::IOResult ReadAt(std::span<uint8_t> b, int64_t off) override { return f_->ReadAt(b, off); }
  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    return f_->Seek(offset, whence);
  }
  common::Result<strata::FileInfo> Stat() override { return f_->Stat(); }
  common::Status Sync() override { return step(), f_->Sync(); }
  common::Status Truncate(int64_t size) override { return step(), f_->Truncate(size); }
  strata::IOResult Write(std::span<const uint8_t> b) override { return step(), f_->Write(b); }
  strata::IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    return step(), f_->WriteAt(b, off);
  }

 private:
  void step() {
    if (*left_ >= 0 && (*left_)-- == 0) {
      std::fflush(stdout);
      ::_exit(3);
    }
  }
  std::unique_ptr<strata::OSFile> f_;
  int64_t* left_;
};

int walRun(const std::string& path, const std::string& cmd, std::vector<std::string> args) {
  static int64_t left = -1;  // operations before the crash; -1: none
  if (cmd == "crash-after") {
    auto k = args.empty() ? std::nullopt : parseInt(args[0]);
    if (!k || *k < 0) return usage();
    left = *k;
    args.erase(args.begin());
  } else if (cmd == "open" ? !args.empty() : cmd != "write") {
    return usage();
  }
  auto ops = parseAllocOps(args);
  if (!ops) return usage();
  std::unique_ptr<strata::OSFile> files[2];
  const std::string names[2] = {path, path + ".wal"};
  // A FIFO at the log's name would take a commit's pages until its buffer filled and then hold
  // the writer for good.
  std::error_code ec;
  auto logType = std::filesystem::status(names[1], ec).type();
  if (!ec && logType != std::filesystem::file_type::regular &&
      logType != std::filesystem::file_type::not_found) {
    return fail(names[1] + ": not a regular file");
  }
  for (int i = 0; i < 2; i++) {
    auto f = strata::OpenOSFile(names[i]);
    if (!f) return fail(f.error().Message());
    files[i] = std::make_unique<CrashingFile>(std::move(*f), &left);
  }
  auto s = strata::OpenDBStack(std::move(files[0]), std::move(files[1]));
  if (!s) return fail(s.error().Message());
  if (cmd == "open") {
    const strata::WALRecovery& r = (*s)->filer->Recovery();
    if (r.replayed) {
      std::printf("log: replayed\n");
    } else if (r.discardedBytes > 0) {
      std::printf("log: discarded %lld bytes\n", static_cast<long long>(r.discardedBytes));
    } else {
      std::printf("log: nothing to do\n");
    }
    if (int rc = printStats(*(*s)->alloc); rc != 0) return rc;
  } else {
    if (auto st = (*s)->filer->BeginUpdate(); !st) return fail(st.error().Message());
    if (auto st = runOps(*(*s)->alloc, *ops); !st) return fail(st.error().Message());
    if (auto st = (*s)->filer->EndUpdate(); !st) return fail(st.error().Message());
  }
  if (auto st = (*s)->Close(); !st) return fail(st.error().Message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a file given a closed standard descriptor would receive what the
  // tool prints.
  if (!common::OpenStandardDescriptors()) return 2;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "scalars" && args[1] == "enc") {
    return scalarsEnc(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 3 && args[0] == "scalars" && args[1] == "dec") return scalarsDec(args[2]);
  if (args.size() == 2 && args[0] == "compak" && (args[1] == "enc" || args[1] == "dec")) {
    return compakFilter(args[1] == "enc");
  }
  if (args.size() == 2 && args[0] == "verify") return verifyRun(args[1]);
  if (args.size() >= 2 && args[0] == "btree") {
    return btreeRun(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() >= 3 && args[0] == "wal") {
    return walRun(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (args.size() >= 3 && args[0] == "alloc") {
    return allocRun(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return usage();
}
