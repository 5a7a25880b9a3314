/*
 * Tests the record descriptions against the field dictionary, then the factories, visiting,
 * copying and text forms of the records. Checks that concern a whole family of records are
 * templates over a TypeList and expand once per type, so a record added to a list in records.h is
 * covered without a new test. OtherRecords is kept by hand here for the described types that
 * belong to neither list.
 */
#include "chain/data/records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chain/data/ledger.h"
#include "chain/data/metadata.h"
#include "chain/data/record_format.h"
#include "chain/data/signed.h"

namespace chain::data {
namespace {

using OtherRecords =
    TypeList<MemoItem, Memo, SignerEntry, Majority, AffectedNode, NodeEffect, MetaData,
             TransactionWithMetaData, LedgerHeader, Ledger, Message, Proposal, Validation>;

// Every field of R: a coded field's name is the dictionary's name for its pair and its member's
// type is written with the pair's type code; an uncoded name is not in the dictionary; names are
// unique; and each field is a different member.
template <class R>
void checkDescription() {
  R record;
  std::set<std::string_view> names;
  // Holds member addresses, so a member listed twice under two different names is still caught.
  std::set<const void*> members;
  ForEachField(record, [&](const auto& desc, const auto& value) {
    std::string where = std::string(typeid(R).name()) + "." + std::string(desc.name);
    if (desc.Coded()) {
      // Looks the code up in the opposite direction from the description; a pair that belongs to
      // another name fails here.
      EXPECT_EQ(encodings[desc.code], desc.name) << where;
      // Compares the code that goes with the member's C++ type to the dictionary's, which catches
      // a right name on a member of the wrong type.
      EXPECT_EQ(desc.kTypeCode, desc.code.typ) << where;
    } else {
      // A zero pair means the dictionary does not know the name. A known name here would mean a
      // field marked uncoded by mistake.
      EXPECT_EQ(reverseEncodings[desc.name], (enc{})) << where;
    }
    EXPECT_TRUE(names.insert(desc.name).second) << "duplicate name " << where;
    EXPECT_TRUE(members.insert(&value).second) << "duplicate member " << where;
  });
  EXPECT_EQ(names.size(), kFieldCount<R>);
}

template <class... Rs>
void checkDescriptions(TypeList<Rs...>) {
  (checkDescription<Rs>(), ...);
}

TEST(Records, EveryFieldListMatchesTheDictionary) {
  checkDescriptions(TransactionRecords{});
  checkDescriptions(LedgerEntryRecords{});
  checkDescriptions(OtherRecords{});
}

TEST(Records, TransactionsStartWithTheBaseFieldsAndEntriesWithTheirs) {
  std::vector<std::string_view> names;
  const Payment payment;
  ForEachField(payment, [&](const auto& desc, const auto&) { names.push_back(desc.name); });
  // Thirteen shared fields and seven of Payment's own, so index 12 is the last shared field and
  // index 13 the first own one.
  ASSERT_EQ(names.size(), 13u + 7u);
  EXPECT_EQ(names.front(), "TransactionType");
  EXPECT_EQ(names[12], "Hash");
  EXPECT_EQ(names[13], "Destination");
  EXPECT_EQ(names.back(), "InvoiceID");

  names.clear();
  const Directory dir;
  ForEachField(dir, [&](const auto& desc, const auto&) { names.push_back(desc.name); });
  EXPECT_EQ(names.front(), "LedgerEntryType");
  EXPECT_EQ(names[4], "Flags");
}

// Checks the marks that make the written forms skip or rename a field, since a lost mark would not
// show in the field names.
TEST(Records, TheNestedEntryTypeAndTheHashesAreMarked) {
  const AccountRoot root;
  std::vector<std::string_view> nestedOmit, keys;
  ForEachField(root, [&](const auto& desc, const auto&) {
    if (desc.Has(kOmitWhenNested)) nestedOmit.push_back(desc.name);
    keys.push_back(desc.JsonKey());
  });
  EXPECT_EQ(nestedOmit, (std::vector<std::string_view>{"LedgerEntryType"}));
  EXPECT_EQ(keys[1], "index");

  const Payment payment;
  // Starts as true so that the final check also fails if no field named Hash is visited.
  bool hashIsBinary = true;
  VisitFieldNamed(payment, "Hash", [&](const auto& desc, const auto&) {
    hashIsBinary = !desc.Has(kNotBinary);
    EXPECT_EQ(desc.JsonKey(), "hash");
  });
  EXPECT_FALSE(hashIsBinary);
}

template <class... Rs>
void checkTxFactory(TypeList<Rs...>) {
  size_t filled = 0;
  for (auto slot : TxFactory) filled += slot != nullptr;
  // Two records with the same type code would share one slot and leave the count short of the
  // list's length.
  EXPECT_EQ(filled, sizeof...(Rs));
  (
      [] {
        // Each type gets its own lambda because ASSERT_NE returns from the function it is in: a
        // failure ends the checks for that type and the remaining types still run.
        auto tx = NewTransaction(Rs::kType);
        ASSERT_NE(tx, nullptr);
        // The cast proves the concrete class, which the type code alone would not, since a slot
        // could build the wrong record.
        EXPECT_NE(dynamic_cast<Rs*>(tx.get()), nullptr) << String(Rs::kType);
        EXPECT_EQ(tx->GetTransactionType(), Rs::kType);
        EXPECT_EQ(tx->GetType(), String(Rs::kType));
        // Every optional field starts absent.
        ForEachField(static_cast<const Rs&>(*tx), [&](const auto& desc, const auto& value) {
          // Required fields are skipped: they have no absent state, and the type field is already
          // set.
          if constexpr (desc.kOptional) {
            EXPECT_FALSE(bool(value)) << desc.name;
          }
        });
      }(),
      ...);
}

// Same checks as for transactions, over the other table, but without comparing the type's name.
template <class... Rs>
void checkLedgerEntryFactory(TypeList<Rs...>) {
  size_t filled = 0;
  for (auto slot : LedgerEntryFactory) filled += slot != nullptr;
  EXPECT_EQ(filled, sizeof...(Rs));
  (
      [] {
        auto entry = NewLedgerEntry(Rs::kType);
        ASSERT_NE(entry, nullptr);
        EXPECT_NE(dynamic_cast<Rs*>(entry.get()), nullptr) << String(Rs::kType);
        EXPECT_EQ(entry->GetLedgerEntryType(), Rs::kType);
        ForEachField(static_cast<const Rs&>(*entry), [&](const auto& desc, const auto& value) {
          if constexpr (desc.kOptional) {
            EXPECT_FALSE(bool(value)) << desc.name;
          }
        });
      }(),
      ...);
}

TEST(Records, FactoriesMakeEmptyRecordsOfTheirType) {
  checkTxFactory(TransactionRecords{});
  checkLedgerEntryFactory(LedgerEntryRecords{});
  // Covers both ways to miss: 6 is inside the table with a null slot, 102 is the first code past
  // its end, and 65535 is far beyond it.
  EXPECT_EQ(NewTransaction(TransactionType(6)), nullptr);
  EXPECT_EQ(NewTransaction(TransactionType(102)), nullptr);
  EXPECT_EQ(NewTransaction(TransactionType(65535)), nullptr);
  // The character 'b' is 98 in ASCII, inside the 121 slots but claimed by no record.
  EXPECT_EQ(NewLedgerEntry(LedgerEntryType('b')), nullptr);
  EXPECT_EQ(NewLedgerEntry(LedgerEntryType(121)), nullptr);
  EXPECT_EQ(TxFactory[6], nullptr);
  EXPECT_NE(TxFactory[100], nullptr);
  // The type's name can differ from the C++ class name: this record's class is Amendment, which is
  // what %T prints further down.
  EXPECT_EQ(NewTransaction(AMENDMENT)->GetType(), "EnableAmendment");
  EXPECT_EQ(NewLedgerEntry(DIRECTORY)->GetType(), "DirectoryNode");
}

TEST(Records, VisitReachesTheConcreteRecord) {
  std::unique_ptr<Transaction> tx = NewTransaction(OFFER_CANCEL);
  VisitRecord(*tx, [](auto& record) {
    // The lambda is compiled for every transaction record, so the assignment must be discarded for
    // those other than OfferCancel.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record)>, OfferCancel>)
      record.OfferSequence = 42;
  });
  EXPECT_EQ(static_cast<OfferCancel&>(*tx).OfferSequence, 42u);

  std::unique_ptr<const LedgerEntry> entry = NewLedgerEntry(TICKET);
  // This lambda returns a value while the one above returns nothing, so the two calls cover both
  // branches of the dispatch, here on a const entry.
  size_t fields = VisitRecord(*entry, [](const auto& record) {
    return kFieldCount<std::remove_cvref_t<decltype(record)>>;
  });
  EXPECT_EQ(fields, 4u + 6u);
}

TEST(Records, PolyCopiesAreIndependent) {
  Offer offer;
  offer.Sequence = 1;
  Poly<LedgerEntry> a(offer);
  // A copy that shared the record would let the write through `b` change `a` as well.
  Poly<LedgerEntry> b = a;
  static_cast<Offer&>(*b).Sequence = 2;
  EXPECT_EQ(static_cast<const Offer&>(*a).Sequence, 1u);
  EXPECT_EQ(static_cast<const Offer&>(*b).Sequence, 2u);
  Poly<LedgerEntry> empty;
  // Copying an empty holder must give an empty one and not try to copy a record that is not there.
  Poly<LedgerEntry> copy = empty;
  EXPECT_FALSE(copy);
}

TEST(Records, RecordTextForms) {
  Majority m;
  m.CloseTime = 7;
  // An absent optional prints as <nil>, while a required number prints even when unset, as 0.
  EXPECT_EQ(common::Sprintf("%+v", m), "{Amendment:<nil> CloseTime:7}");
  EXPECT_EQ(common::Sprintf("%v", m), "{<nil> 7}");

  SignerEntry s;
  s.SignerWeight = 3;
  EXPECT_EQ(common::Sprintf("%+v", s), "{Account:<nil> SignerWeight:3}");

  Payment payment;
  // Held through the interface, so %T has to find the record from its dynamic type.
  const Transaction& tx = payment;
  EXPECT_EQ(common::Sprintf("%T", tx), "Payment");
  EXPECT_EQ(common::Sprintf("%T", Amendment()), "Amendment");
  EXPECT_EQ(common::Sprintf("%T", static_cast<const LedgerEntry&>(TavrinState())), "TavrinState");

  // The verb picks the form: %v gives the name of PAYMENT, %d the number of OFFER_CREATE.
  EXPECT_EQ(common::Sprintf("%v %d", PAYMENT, OFFER_CREATE), "Payment 7");
  EXPECT_EQ(common::Sprintf("%s", tecPATH_DRY), "tecPATH_DRY");
  // This flag's name is itself eight hex digits, so %v shows digits and not a word.
  EXPECT_EQ(common::Sprintf("%v", TxPartialPayment), "00020000");
}

}  // namespace
}  // namespace chain::data
