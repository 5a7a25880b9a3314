#pragma once
// Scalar lists: a list of scalar values as one self-describing byte string, the form of table
// records, index keys, temporary rows and write-ahead log packets. Each item is a one-byte tag
// that names its kind and, for the compact forms, its length or value; the format is given in
// scalars.cpp.
//
//   EncodeScalars(int64_t{0}, 0, "")        -> 55 55 29
//   EncodeScalars(nullptr, false, true)     -> 00 01 02
//
// Thread safety: stateless.

#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/format.h"

namespace strata {

// One decoded item: NULL (nullptr), bool, signed or unsigned 64-bit integer, 64-bit float,
// complex number of 64-bit halves, byte string, text.
struct Scalar : std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::complex<double>,
                             std::vector<uint8_t>, std::string> {
  using variant::variant;
  Scalar() : variant(nullptr) {}
};

using common::Bytes;

// Encodes the items in order. Fails for a text longer than 65535 bytes or a byte string longer
// than 65536, and then returns nothing partial.
common::Result<Bytes> EncodeScalars(std::span<const Scalar> scalars);

// The length EncodeScalars gives one item, without encoding it: of a scalar, of a text of n
// bytes, of a byte string of n bytes. Texts and byte strings past their limits, which
// EncodeScalars refuses, have no length.
size_t EncodedSize(const Scalar& s);
size_t EncodedTextSize(size_t n);
size_t EncodedBytesSize(size_t n);

// Decodes a whole encoded list; the items own copies of their bytes. An empty b is an empty list.
// Accepts the long forms with short lengths that the encoder never writes. An item that does not
// fit in the rest of b fails with ErrDecodeScalars naming its position.
common::Result<std::vector<Scalar>> DecodeScalars(std::span<const uint8_t> b);

// One item where it lies in an encoded list: the kinds of Scalar, with a byte string and a text as
// views of the list's bytes (valid while those bytes are).
using ScalarView = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double,
                                std::complex<double>, std::span<const uint8_t>, std::string_view>;

// Reads the item of b at *pos (< b.size()) without copying it and moves *pos past it. An item that
// does not fit in the rest of b fails as DecodeScalars does, *pos left where it was.
common::Result<ScalarView> ReadScalar(std::span<const uint8_t> b, size_t* pos);

// The values EncodeScalars takes directly: integers of every width (signed ones as signed 64-bit,
// unsigned ones as unsigned 64-bit), bool, float and double, complex numbers of either, texts,
// byte strings, nullptr for NULL, and Scalar itself. Other kinds do not compile.
template <typename T>
concept ScalarArg =
    std::same_as<T, Scalar> || std::same_as<T, std::nullptr_t> || std::same_as<T, bool> ||
    (std::integral<T> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
     !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>) ||
    std::floating_point<T> || std::same_as<T, std::complex<float>> ||
    std::same_as<T, std::complex<double>> || std::convertible_to<const T&, std::string_view> ||
    std::convertible_to<const T&, std::span<const uint8_t>>;

template <ScalarArg T>
Scalar ToScalar(const T& v) {
  if constexpr (std::same_as<T, Scalar> || std::same_as<T, std::nullptr_t> ||
                std::same_as<T, bool>) {
    return Scalar(v);
  } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
    return Scalar(static_cast<int64_t>(v));
  } else if constexpr (std::integral<T>) {
    return Scalar(static_cast<uint64_t>(v));
  } else if constexpr (std::floating_point<T>) {
    return Scalar(static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::complex<float>> ||
                       std::same_as<T, std::complex<double>>) {
    return Scalar(std::complex<double>(v.real(), v.imag()));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Scalar(std::string(std::string_view(v)));
  } else {
    std::span<const uint8_t> b(v);
    return Scalar(Bytes(b.begin(), b.end()));
  }
}

template <ScalarArg... Args>
common::Result<Bytes> EncodeScalars(const Args&... args) {
  const Scalar list[sizeof...(Args) + 1] = {ToScalar(args)..., Scalar()};
  return EncodeScalars(std::span<const Scalar>(list, sizeof...(Args)));
}

// Text forms: %v the plain value (NULL as <nil>, a byte string as [97 98], a complex number as
// (1+2i)); %#v a source-like form (texts quoted, byte strings as []byte{0x61, 0x62}, unsigned
// integers in hexadecimal); %T the kind (int64, uint64, float64, complex128, []uint8, string,
// bool, <nil>).
void FormatValue(common::Formatter& f, const Scalar& v, char32_t verb);
std::string FormatTypeName(const Scalar& v);
void PrintTo(const Scalar& v, std::ostream* os);

}  // namespace strata
