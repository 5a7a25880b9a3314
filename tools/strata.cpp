// strata: examine the storage engine's encodings from the shell.
//
//   strata scalars enc ITEM...   the encoded scalar list in hexadecimal, bytes separated by blanks
//   strata scalars dec HEX       the items of an encoded list, one a line
//   strata compak enc            compresses standard input to standard output
//   strata compak dec            decompresses standard input to standard output
//
// Items are written as i:-257 (signed), u:0 (unsigned), f:0.1 (float), c:1,0 (complex), s:abc
// (text), b:6162 (bytes in hexadecimal), null, true and false; dec prints them in the same form.
// Exit status: 0 on success, 1 on an error (its text on standard error), 2 on bad usage.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/format.h"
#include "compak/compak.h"
#include "strata/scalars.h"

namespace {

using strata::Scalar;

int usage() {
  std::fprintf(stderr,
               "usage: strata scalars enc ITEM...\n"
               "       strata scalars dec HEX\n"
               "       strata compak enc|dec <IN >OUT\n");
  return 2;
}

int fail(const std::string& message) {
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
      return Scalar(strata::Bytes(b->begin(), b->end()));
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "scalars" && args[1] == "enc") {
    return scalarsEnc(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 3 && args[0] == "scalars" && args[1] == "dec") return scalarsDec(args[2]);
  if (args.size() == 2 && args[0] == "compak" && (args[1] == "enc" || args[1] == "dec")) {
    return compakFilter(args[1] == "enc");
  }
  return usage();
}
