// zbsh: the SQL test shell. Reads SQL text from standard input.
//
//   zbsh --tokens          one line per token, "L:C name value", through the end of the text;
//                          then each recorded error on a line of its own
//   zbsh --parse [--whole] parses each non-empty line (with --whole the whole input as one
//                          text) and prints "OK" or the error list's text
//   zbsh --compile [--whole]  compiles each non-empty line (or the whole input) and prints
//                          the statements' texts, one per line, or the error text
//   zbsh [--whole] FILE    runs each non-empty line (or the whole input) against the database
//   zbsh [--whole] --mem NAME  file FILE (created when missing), or against a new database in
//                          memory, all with one transaction context; each record set prints one
//                          line per row, the values joined by "|" (NULL as NULL, texts raw, other
//                          values in their default text form); a failure prints "error: <text>"
//
// A named token prints its dialect name, a single-character token its character in
// apostrophes (its decimal code when not printable ASCII); the value follows for the tokens
// that carry one (a string literal's in double quotes with escapes). Exit status: 0, 1 when the
// text cannot be read or the database cannot be opened or closed, 2 on bad usage.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/std_fds.h"
#include "zb/db/db.h"
#include "zb/lexer/lexer.h"
#include "zb/parser/compile.h"
#include "zb/parser/parser.h"

namespace {

using namespace zb::lexer;

bool carriesValue(int code) {
  switch (code) {
    case identifier:
    case intLit:
    case floatLit:
    case imaginaryLit:
    case stringLit:
    case zbParam:
    case trueKwd:
    case falseKwd:
    case null:
      return true;
    default:
      return code >= bigIntType && code <= uint8Type && TokenName(code).ends_with("Type");
  }
}

int tokens(std::string text) {
  auto made = newLexer(std::move(text));
  if (!made) {
    std::cout << made.error().Message() << "\n";
    return 1;
  }
  auto& lx = *made;
  yySymType tok;
  for (;;) {
    int code = lx->Lex(tok);
    std::string name;
    bool named = !lx->LastWasChar() && code >= kFirstToken && code <= kLastToken;
    if (code == 0) {
      name = "$end";
    } else if (named) {
      name = std::string(TokenName(code));
    } else if (code > 32 && code < 127) {
      name = common::Sprintf("'%c'", code);
    } else {
      name = common::Sprintf("%d", code);
    }
    std::string line = common::Sprintf("%d:%d %s", tok.line, tok.col, name);
    if (named && carriesValue(code)) {
      // A string literal is quoted so that its blanks and line breaks stay on the line.
      line += code == stringLit ? common::Sprintf(" %q", tok.item.AsString())
                                : common::Sprintf(" %v", tok.item);
    }
    std::cout << line << "\n";
    if (code == 0) break;
  }
  for (const auto& e : lx->errs.Entries()) std::cout << e.String() << "\n";
  return 0;
}

std::string parse(std::string text) {
  auto lx = newLexer(std::move(text));
  if (!lx) return lx.error().Message();
  return zb::parser::yyParse(**lx) == 0 ? "OK" : (*lx)->errs.String();
}

// The statements' texts, each line ending in a line feed, or the error text and a line feed.
std::string compile(std::string text) {
  auto list = zb::parser::Compile(std::move(text));
  if (!list) return list.error().Message() + "\n";
  return list->String();
}

int eachLine(const std::string& text, bool whole, bool compiling) {
  auto one = [&](std::string t) {
    return compiling ? compile(std::move(t)) : parse(std::move(t)) + "\n";
  };
  if (whole) {
    std::cout << one(text);
    return 0;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty()) std::cout << one(std::move(line));
    start = end + 1;
  }
  return 0;
}

// One row of a record set as the shell prints it.
std::string rowText(const std::vector<zb::value::Value>& row) {
  std::string line;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += "|";
    const auto& v = row[i];
    if (v.IsNull()) {
      line += "NULL";
    } else if (v.kind() == zb::value::Kind::String) {
      line += v.AsString();
    } else {
      line += common::Sprintf("%v", v);
    }
  }
  return line;
}

void runOne(zb::db::DB& db, zb::db::TCtx& tc, const std::string& text) {
  auto r = db.Run(&tc, text);
  for (const auto& rs : r.rs) {
    auto st = rs->Do(false, [](const std::vector<zb::value::Value>& row) -> common::Result<bool> {
      std::cout << rowText(row) << "\n";
      return true;
    });
    if (!st) std::cout << "error: " << st.error().Message() << "\n";
  }
  if (r.err) std::cout << "error: " << r.err->Message() << "\n";
}

int runDB(const std::string& text, bool whole, bool mem, std::string_view name) {
  zb::file::Options opts;
  opts.CanCreate = true;
  auto opened = mem ? zb::db::OpenMem() : zb::db::OpenFile(name, std::move(opts));
  if (!opened) {
    std::cout << "error: " << opened.error().Message() << "\n";
    return 1;
  }
  auto& db = *opened;
  zb::db::TCtx tc;
  if (whole) {
    runOne(*db, tc, text);
  } else {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty()) runOne(*db, tc, line);
      start = end + 1;
    }
  }
  if (auto st = db->Close(); !st) {
    std::cout << "error: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a file given a closed standard descriptor would receive what the
  // tool prints.
  if (!common::OpenStandardDescriptors()) return 2;
  // A write past the file-size limit fails with EFBIG and its statement reports it, instead of
  // the signal ending the shell half-way through a commit.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool tokensMode = args.size() == 1 && args[0] == "--tokens";
  bool lineMode = (args.size() == 1 || (args.size() == 2 && args[1] == "--whole")) &&
                  (args[0] == "--parse" || args[0] == "--compile");
  // Running against a database: [--whole] [--mem] NAME, flags in any order.
  bool whole = false, mem = false;
  std::vector<std::string_view> names;
  for (auto a : args) {
    if (a == "--whole") {
      whole = true;
    } else if (a == "--mem") {
      mem = true;
    } else if (!a.starts_with("--")) {
      names.push_back(a);
    } else {
      names.clear();
      break;
    }
  }
  bool runMode = !tokensMode && !lineMode && names.size() == 1;
  if (!tokensMode && !lineMode && !runMode) {
    std::fprintf(stderr,
                 "usage: zbsh --tokens | --parse [--whole] | --compile [--whole] | [--whole] "
                 "(--mem NAME | FILE) < INPUT\n");
    return 2;
  }
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  if (tokensMode) return tokens(std::move(text));
  if (runMode) return runDB(text, whole, mem, names[0]);
  return eachLine(text, args.size() == 2, args[0] == "--compile");
}
