#pragma once
// Text forms of records for messages: the shared formatter (common/format.h) prints a described
// record (record.h) with %v as its field values in braces, "{1 <nil> 0}", and with %+v with the
// field names, "{Amendment:<nil> CloseTime:7}". An absent optional field prints as <nil>, a list as
// "[a b]", a nested record in braces, and a value type by its own text. %T of a transaction or
// ledger-entry record is the record's name ("Payment", "AccountRoot"), also through its interface.
// The codes with names (transaction and entry types, flags, results) print their names with %v
// and %s and their numbers with %d, %x and %X.
//
// Thread safety: stateless.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "chain/data/record.h"
#include "chain/data/records.h"
#include "chain/data/result.h"
#include "chain/data/types.h"
#include "common/format.h"

namespace chain::data {
namespace detail {

template <Described R>
void appendRecord(std::string& out, const R& record, bool names);

template <class T>
struct IsPoly : std::false_type {};
template <class I>
struct IsPoly<Poly<I>> : std::true_type {};

template <class T>
void appendValue(std::string& out, const T& value, bool names) {
  if constexpr (IsOptional<T>::value && !IsPoly<T>::value) {
    if (!value) {
      out += "<nil>";
    } else {
      appendValue(out, *value, names);
    }
  } else if constexpr (IsPoly<T>::value) {
    if (!value) {
      out += "<nil>";
    } else {
      VisitRecord(*value, [&](const auto& record) { appendRecord(out, record, names); });
    }
  } else if constexpr (Described<T>) {
    appendRecord(out, value, names);
  } else if constexpr (IsList<T>::value) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ' ';
      appendValue(out, value[i], names);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, ExchangeRate>) {
    out += common::Sprint(value.rate);
  } else {
    out += common::Sprint(value);
  }
}

template <Described R>
void appendRecord(std::string& out, const R& record, bool names) {
  out += '{';
  bool first = true;
  ForEachField(record, [&](const auto& desc, const auto& value) {
    if (!first) out += ' ';
    first = false;
    if (names) {
      out += desc.name;
      out += ':';
    }
    appendValue(out, value, names);
  });
  out += '}';
}

void formatCode(common::Formatter& f, std::string_view name, int64_t code, char32_t verb);

}  // namespace detail

// The record's fields in braces; with `names`, each as name:value.
template <Described R>
std::string RecordText(const R& record, bool names) {
  std::string out;
  detail::appendRecord(out, record, names);
  return out;
}

template <Described R>
void FormatValue(common::Formatter& f, const R& record, char32_t verb) {
  if (verb != 'v' && verb != 's') return f.BadVerb(verb);
  f.Pad(RecordText(record, f.PlusV()));
}

// Transaction and ledger-entry records, also held through their interfaces.
template <class R>
concept TransactionOrEntry = std::is_base_of_v<Transaction, R> || std::is_base_of_v<LedgerEntry, R>;

// A record held through its interface prints as the record it is.
template <TransactionOrEntry R>
requires(!Described<R>) void FormatValue(common::Formatter& f, const R& held, char32_t verb) {
  if (verb != 'v' && verb != 's') return f.BadVerb(verb);
  f.Pad(VisitRecord(held, [&](const auto& record) { return RecordText(record, f.PlusV()); }));
}

template <TransactionOrEntry R>
std::string FormatTypeName(const R& record) {
  return VisitRecord(record, [](const auto& concrete) {
    std::string name = common::format_detail::Demangle(typeid(concrete).name());
    return name.substr(name.rfind(':') + 1);
  });
}

inline void FormatValue(common::Formatter& f, TransactionType v, char32_t verb) {
  detail::formatCode(f, String(v), v, verb);
}
inline void FormatValue(common::Formatter& f, LedgerEntryType v, char32_t verb) {
  detail::formatCode(f, String(v), v, verb);
}
inline void FormatValue(common::Formatter& f, TransactionResult v, char32_t verb) {
  detail::formatCode(f, String(v), v, verb);
}
inline void FormatValue(common::Formatter& f, NodeType v, char32_t verb) {
  detail::formatCode(f, String(v), v, verb);
}
inline void FormatValue(common::Formatter& f, TransactionFlag v, char32_t verb) {
  detail::formatCode(f, String(v), v, verb);
}
inline void FormatValue(common::Formatter& f, LedgerEntryFlag v, char32_t verb) {
  detail::formatCode(f, String(v), v, verb);
}

}  // namespace chain::data
