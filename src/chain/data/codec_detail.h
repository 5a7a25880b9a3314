#pragma once
// The description-driven binary codec: writes and reads any described record (record.h) by
// walking its field list. Included by the codec's own sources and tests; everyone else uses
// codec.h.
//
// Writing. A record's fields go out in ascending code priority (type code, then field code). The
// order, with the uncoded and never-binary fields left out, is worked out at compile time for each
// record type, so writing a record is a straight walk. A field without a dictionary code has no
// binary form and is left out whatever it holds: several records carry such fields as plain
// (always present) values, so refusing them would leave those records unwritable. A field is left
// out when it is an absent optional, an empty list, an empty byte list, an empty path set or an
// empty Vector256; an all-zero public key is not empty (it writes its header and a zero length). A
// nested record (ST_OBJECT) writes its header, its own fields and the EndOfObject header 0xE1; a
// list of records (ST_ARRAY) writes its header, each element's fields (inside the object its field
// description names with ElementsIn, if any) and the EndOfArray header 0xF1. The signing form
// leaves out every field whose name contains "Signature", with what it holds. A kRequired field
// that is absent fails the write with "Missing field: %s &{typ:%d field:%d}", the reader's text for
// a field it cannot place.
//
// No byte depends on a C++ type's name: codes, element wrappers and the kind names shown in
// messages all come from the descriptions (record.h).
//
// Reading. Fields come in any order and are found by the dictionary name of their header; a field
// met twice in one object is refused. The end of the source ends the outermost record
// successfully, and nothing else: inside a nested object or array it is truncation. EndOfObject
// and EndOfArray headers come back as the errors kEndOfObject and kEndOfArray for the enclosing
// reader to act on.
//
// Thread safety: pure functions over the caller's records.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/data/codec.h"
#include "chain/data/fields.h"
#include "chain/data/ledger_time.h"
#include "chain/data/marshal.h"
#include "chain/data/metadata.h"
#include "chain/data/poly.h"
#include "chain/data/record.h"
#include "chain/data/records.h"
#include "chain/data/wire.h"
#include "common/error.h"
#include "common/format.h"

namespace chain::data::codec {

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsHeld : std::false_type {};
template <class I>
struct IsHeld<Poly<I>> : std::true_type {};

template <class T>
struct IsRecordList : std::false_type {};
template <class T>
struct IsRecordList<std::vector<T>> : std::bool_constant<Described<T>> {};

// Numbers written big-endian at their own width: integers and the code and flag enumerations.
template <class T>
concept WireNumber = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
struct WireInt {
  using type = std::make_unsigned_t<T>;
};
template <class T>
requires std::is_enum_v<T>
struct WireInt<T> {
  using type = std::make_unsigned_t<std::underlying_type_t<T>>;
};

inline constexpr enc kEndOfObjectCode{ST_OBJECT, 1};
inline constexpr enc kEndOfArrayCode{ST_ARRAY, 1};

// The name of a record kind in messages: the kind's own name for a hashable record ("Payment",
// "DirectoryNode"), the kKind its description gives otherwise ("NodeEffect").
template <class R>
std::string_view recordName(const R& record) {
  if constexpr (std::is_base_of_v<Hashable, R>) {
    return record.GetType();
  } else {
    return R::kKind;
  }
}

// A field that the record must hold and does not, or that the record being read has no place for.
inline common::Error missingField(std::string_view name, enc code) {
  return common::Error(
      common::Sprintf("Missing field: %s &{typ:%d field:%d}", name, code.typ, code.field));
}

// ---- writing ----

// The positions of a record's binary fields in its field list, in writing order.
template <Described R>
struct BinaryOrder {
  static constexpr size_t kAll = kFieldCount<R>;
  struct Table {
    std::array<size_t, kAll> index{};
    size_t count = 0;
  };
  static constexpr Table kTable = [] {
    std::array<uint32_t, kAll> priority{};
    std::array<bool, kAll> binary{};
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((priority[I] = std::get<I>(kFields<R>).code.Priority(),
        binary[I] = std::get<I>(kFields<R>).Coded() && !std::get<I>(kFields<R>).Has(kNotBinary)),
       ...);
    }
    (std::make_index_sequence<kAll>{});
    Table t;
    for (size_t i = 0; i < kAll; ++i) {
      if (binary[i]) t.index[t.count++] = i;
    }
    // Insertion sort: stable, and fine at compile time for a few dozen fields.
    for (size_t i = 1; i < t.count; ++i) {
      size_t moving = t.index[i];
      size_t j = i;
      for (; j > 0 && priority[t.index[j - 1]] > priority[moving]; --j) t.index[j] = t.index[j - 1];
      t.index[j] = moving;
    }
    return t;
  }();
};

template <class T>
common::Status writeScalar(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, TransactionResult>) {
    return Marshal(w, v);
  } else if constexpr (WireNumber<T>) {
    using U = typename WireInt<T>::type;
    U u = static_cast<U>(v);
    if constexpr (sizeof(U) == 1) w.Put(u);
    if constexpr (sizeof(U) == 2) w.PutUint16(u);
    if constexpr (sizeof(U) == 4) w.PutUint32(u);
    if constexpr (sizeof(U) == 8) w.PutUint64(u);
    return common::Ok();
  } else if constexpr (std::is_same_v<T, TavrinTime>) {
    w.PutUint32(v.T);
    return common::Ok();
  } else {
    static_assert(
        requires { Marshal(w, v); }, "a coded field's type has no binary form");
    return Marshal(w, v);
  }
}

template <class T>
bool emptyValue(const T& v) {
  if constexpr (std::is_same_v<T, VariableLength>) {
    return v.bytes.empty();
  } else if constexpr (std::is_same_v<T, Vector256>) {
    return v.hashes.empty();
  } else if constexpr (std::is_same_v<T, PathSet>) {
    return v.empty();
  } else {
    return false;
  }
}

// Where a walk of a record's binary fields goes: the bytes (BinarySink) or a diagnostic text
// (TextSink). Open writes a container's header, Close an end marker, Field a field with a value.
struct BinarySink {
  Writer& w;

  void Open(enc code) { writeEncoding(w, code); }
  void Close(enc marker) { writeEncoding(w, marker); }
  template <class T>
  common::Status Field(enc code, const T& v) {
    writeEncoding(w, code);
    return writeScalar(w, v);
  }
};

template <class Sink, Described R>
common::Status walkRecord(Sink& sink, const R& record, bool signing, bool nested);

// `element`: for a list of records, the object each element is wrapped in ((0, 0): none).
template <class Sink, class T>
common::Status walkValue(Sink& sink, enc code, enc element, const T& v, bool signing) {
  if constexpr (IsStdOptional<T>::value) {
    if (!v) return common::Ok();
    return walkValue(sink, code, element, *v, signing);
  } else if constexpr (IsHeld<T>::value) {
    if (!v) return common::Ok();
    sink.Open(code);
    TRY(VisitRecord(*v, [&](const auto& held) { return walkRecord(sink, held, signing, true); }));
    sink.Close(kEndOfObjectCode);
    return common::Ok();
  } else if constexpr (IsRecordList<T>::value) {
    if (v.empty()) return common::Ok();
    sink.Open(code);
    for (const auto& record : v) {
      if (element != enc{}) sink.Open(element);
      TRY(walkRecord(sink, record, signing, true));
      if (element != enc{}) sink.Close(kEndOfObjectCode);
    }
    sink.Close(kEndOfArrayCode);
    return common::Ok();
  } else if constexpr (Described<T>) {
    sink.Open(code);
    TRY(walkRecord(sink, v, signing, true));
    sink.Close(kEndOfObjectCode);
    return common::Ok();
  } else {
    if (emptyValue(v)) return common::Ok();
    return sink.Field(code, v);
  }
}

template <class Sink, Described R, size_t... K>
common::Status walkInOrder(Sink& sink, const R& record, bool signing, bool nested,
                           std::index_sequence<K...>) {
  common::Status status;
  (void)(... && (status =
                     [&] {
                       constexpr auto& desc = std::get<BinaryOrder<R>::kTable.index[K]>(kFields<R>);
                       if (nested && desc.Has(kOmitWhenNested)) return common::Status();
                       if (signing && desc.Signing()) return common::Status();
                       const auto& value = desc.Of(record);
                       if constexpr (desc.Has(kRequired)) {
                         static_assert(IsStdOptional<std::remove_cvref_t<decltype(value)>>::value,
                                       "a required field is held as a std::optional");
                         if (!value)
                           return common::Status(common::Fail(missingField(desc.name, desc.code)));
                       }
                       return walkValue(sink, desc.code, desc.element, value, signing);
                     }())
                    .has_value());
  return status;
}

// Walks the binary fields of `record` in writing order; `nested` for a record inside another.
template <class Sink, Described R>
common::Status walkRecord(Sink& sink, const R& record, bool signing, bool nested) {
  return walkInOrder(sink, record, signing, nested,
                     std::make_index_sequence<BinaryOrder<R>::kTable.count>{});
}

// Writes the fields of `record`.
template <Described R>
common::Status encodeRecord(Writer& w, const R& record, bool signing, bool nested) {
  BinarySink sink{w};
  return walkRecord(sink, record, signing, nested);
}

// ---- reading ----

template <class T>
common::Status readValue(Reader& r, T& v) {
  if constexpr (IsStdOptional<T>::value) {
    return readValue(r, v.emplace());
  } else if constexpr (std::is_same_v<T, TransactionResult>) {
    return Unmarshal(r, v);
  } else if constexpr (WireNumber<T>) {
    using U = typename WireInt<T>::type;
    v = static_cast<T>(TRY(readUint<U>(r)));
    return common::Ok();
  } else if constexpr (std::is_same_v<T, TavrinTime>) {
    v.T = TRY(readUint<uint32_t>(r));
    return common::Ok();
  } else if constexpr (std::is_base_of_v<Value, T>) {
    return Unmarshal(r, static_cast<Value&>(v));
  } else if constexpr (requires { Unmarshal(r, v); }) {
    return Unmarshal(r, v);
  } else {
    return common::Fail("No binary form");
  }
}

// Deeper than any record the dictionary describes: a stream nested further is refused rather
// than followed down the stack.
inline constexpr int kMaxNesting = 16;

// What the record being read is: `bare` for an array element not yet inside its object, and
// `wrapper` the object its list's description wraps each element in ((0, 0): none); `depth` its
// nesting below the outermost record; `alreadyRead` a header the caller has read for it (the
// record's type field), which may not come again.
struct ReadAs {
  bool bare = false;
  enc wrapper{};
  int depth = 0;
  enc alreadyRead{};
};

// How a record nested in one read as `as` is read.
inline ReadAs nestedIn(const ReadAs& as) {
  return ReadAs{false, {}, as.depth + 1, {}};
}

template <Described R>
common::Status readObject(Reader& r, R& target, ReadAs as);

template <Described R>
common::Error unexpectedObject(const R& target, std::string_view name) {
  return kUnexpectedObject.WithMessage(
      common::Sprintf("Unexpected object: %s for field: %s", recordName(target), name));
}

// An object header `code` (named `name`) inside `target`. Sets `done` when the target's read ends
// with the returned status; otherwise the target's read goes on.
template <Described R>
common::Status readNestedObject(Reader& r, R& target, enc code, std::string_view name, ReadAs as,
                                bool& done) {
  common::Status status;
  done = true;
  bool found = VisitFieldNamed(target, name, [&](const auto&, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (IsHeld<M>::value) {
      // A field set of an affected node: an entry of the node's own type, read to its end.
      if constexpr (requires { target.LedgerEntryType; }) {
        auto entry = NewLedgerEntry(target.LedgerEntryType);
        if (!entry) {
          status = common::Fail(common::Sprintf("Unknown LedgerEntryType: %d for field: %s",
                                                uint16_t{target.LedgerEntryType}, name));
          return;
        }
        member = M(std::move(entry));
        common::Status inner =
            VisitRecord(*member, [&](auto& held) { return readObject(r, held, nestedIn(as)); });
        if (!inner && inner.error().Is(kEndOfObject)) {
          done = false;
        } else {
          status = inner;
        }
      } else {
        status = common::Fail(unexpectedObject(target, name));
      }
    } else if constexpr (IsStdOptional<M>::value) {
      if constexpr (Described<typename M::value_type>) {
        status = readObject(r, member.emplace(), nestedIn(as));
      } else {
        status = common::Fail(unexpectedObject(target, name));
      }
    } else if constexpr (Described<M>) {
      member = M{};
      status = readObject(r, member, nestedIn(as));
    } else {
      status = common::Fail(unexpectedObject(target, name));
    }
  });
  if (found) return status;
  // An element inside the object its list wraps it in (a SignerEntry): only as the element's
  // first header, never again inside the object it opens.
  if (as.bare && as.wrapper != enc{} && code == as.wrapper) {
    target = R{};
    return readObject(r, target, nestedIn(as));
  }
  return common::Fail(unexpectedObject(target, name));
}

template <Described R>
common::Status readArray(Reader& r, R& target, std::string_view name, ReadAs as, bool& done) {
  common::Status status;
  done = false;
  bool found = VisitFieldNamed(target, name, [&](const auto& desc, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (IsRecordList<M>::value) {
      for (;;) {
        typename M::value_type element{};
        common::Status inner = readObject(r, element, ReadAs{true, desc.element, as.depth + 1, {}});
        if (!inner && inner.error().Is(kEndOfArray)) return;
        if (!inner && inner.error().Is(kEndOfObject)) {
          member.push_back(std::move(element));
          continue;
        }
        status = inner;
        done = true;
        return;
      }
    } else {
      status = common::Fail(
          common::Sprintf("Unexpected array: %s for field: %s", recordName(target), name));
      done = true;
    }
  });
  if (!found) {
    done = true;
    return common::Fail(
        common::Sprintf("Unexpected array: %s for field: %s", recordName(target), name));
  }
  return status;
}

// Reads fields into `target` until an end marker (its error) or, for the outermost record, the
// end of the source (success). Refused: a field met twice in one object (it would replace the
// first, the record's type among them), an element closed before its object opened, nesting past
// kMaxNesting, and a source that ends inside a nested object or array or inside a header.
template <Described R>
common::Status readObject(Reader& r, R& target, ReadAs as) {
  if (as.depth > kMaxNesting) return common::Fail(kTooDeep);
  std::vector<enc> seen;
  if (as.alreadyRead != enc{}) seen.push_back(as.alreadyRead);
  for (;;) {
    if (r.Len() <= 0) {
      if (as.depth == 0 && !as.bare) return common::Ok();
      return common::Fail(kUnexpectedEnd.Wrap(common::Sprintf("object %s", recordName(target))));
    }
    auto code = readEncoding(r);
    if (!code) {
      if (code.error().Is(kEndOfData)) return common::Fail(kUnexpectedEnd.Wrap("field header"));
      return std::unexpected(code.error());
    }
    std::string_view name = encodings[*code];
    if (*code == kEndOfObjectCode) {
      return common::Fail(as.bare ? kEmptyElement : kEndOfObject);
    }
    if (*code == kEndOfArrayCode) return common::Fail(kEndOfArray);
    if (std::find(seen.begin(), seen.end(), *code) != seen.end()) {
      return common::Fail(kRepeatedField.WithMessage(
          common::Sprintf("Repeated field: %s in %s", name, recordName(target))));
    }
    seen.push_back(*code);
    bool done = false;
    if (code->typ == ST_OBJECT) {
      common::Status st = readNestedObject(r, target, *code, name, as, done);
      if (done) return st;
      as.bare = false;
      continue;
    }
    if (code->typ == ST_ARRAY) {
      common::Status st = readArray(r, target, name, as, done);
      if (done) return st;
      as.bare = false;
      continue;
    }
    if (as.bare) {
      return common::Fail(
          common::Sprintf("Unexpected struct: %s for field: %s", recordName(target), name));
    }
    common::Status st;
    bool found = VisitFieldNamed(target, name,
                                 [&](const auto&, auto& member) { st = readValue(r, member); });
    if (!found) return common::Fail(missingField(name, *code));
    TRY(st);
  }
}

}  // namespace chain::data::codec
