/*
 * Layers the transaction model in three steps. Transaction is the abstract view that callers hold,
 * TxBase stores the common fields and answers the interface from them, and TxRecord adds the type
 * code and the copy for one concrete class. Each concrete class then adds only its own members and
 * a Fields() that joins TxBase's description to its own. Members often bear the name of their
 * type, which is why types are written with data:: in front wherever the plain name would find the
 * member.
 */
#pragma once
// Transactions: the common part TxBase and the 18 transaction records built on it, with memos and
// signer entries. Every record is a Transaction (and so a Signer and a Hashable) and describes its
// fields (record.h) with TxBase's fields in front. The binary form, hashing and signing belong to
// the codec, which walks those descriptions.
//
// A record made by its default constructor (or by TxFactory, records.h) has its TransactionType
// set to its own code and every optional field absent. The amounts marked "required" are held as
// optional values with the kRequired flag: a record that was never given one cannot be written
// (or signed), where a plain value would go out as an issued zero.
//
// Thread safety: records are plain values owned by their caller.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chain/data/hash.h"
#include "chain/data/hashable.h"
#include "chain/data/path.h"
#include "chain/data/public_key.h"
#include "chain/data/record.h"
#include "chain/data/types.h"
#include "chain/data/value.h"
#include "chain/data/variable_length.h"

namespace chain::data {

// Declared early because the interface below returns references to a class that itself derives
// from the interface.
class TxBase;

// What code sees when it does not know the concrete type, as newTrade in trade.cpp does when it
// reads the sender and the type.
class Transaction : public Signer {
 public:
  // Gives access to the common fields without a cast; the reference points into this record and
  // lives no longer than it does.
  virtual TxBase& GetBase() = 0;
  virtual const TxBase& GetBase() const = 0;
  // Qualified with data:: in keeping with TxBase, where the plain name is the data member.
  virtual data::TransactionType GetTransactionType() const = 0;
  // The payment paths; empty for every type but Payment.
  virtual const data::PathSet& PathSet() const = 0;
  // A copy of the whole record.
  virtual std::unique_ptr<Transaction> Clone() const = 0;
};

// The names of the flags set in `flags`, read as the flags of `tx`'s type (types.h).
std::vector<std::string_view> Explain(TransactionFlag flags, const Transaction& tx);

// The inner part of a memo; each part is left out of the binary form when empty.
struct MemoItem {
  // These are plain values, not optionals, so an empty part and a part that was never set are the
  // same thing.
  VariableLength MemoType;
  VariableLength MemoData;
  VariableLength MemoFormat;

  static constexpr std::string_view kKind = "MemoItem";
  static constexpr auto Fields() {
    return std::tuple{Field("MemoType", &MemoItem::MemoType),
                      Field("MemoData", &MemoItem::MemoData),
                      Field("MemoFormat", &MemoItem::MemoFormat)};
  }
  friend bool operator==(const MemoItem&, const MemoItem&) = default;
};

// One element of a transaction's Memos: an object field named Memo.
struct Memo {
  // A member may share its class's name only while the class declares no constructor, so adding
  // one here would stop the code compiling. It also hides the class name inside the struct, hence
  // data::Memo in the comparison below.
  MemoItem Memo;

  static constexpr std::string_view kKind = "Memo";
  static constexpr auto Fields() { return std::tuple{Field("Memo", &Memo::Memo)}; }
  friend bool operator==(const data::Memo&, const data::Memo&) = default;
};

// Has no wrapper struct of its own, unlike Memo around MemoItem; SignerListSet names the wrapper
// in its field description instead.
struct SignerEntry {
  // Optional, so an entry without an account stays distinct from one with a zero account; the same
  // holds for a weight of 0.
  std::optional<data::Account> Account;
  std::optional<uint16_t> SignerWeight;

  static constexpr std::string_view kKind = "SignerEntry";
  static constexpr auto Fields() {
    return std::tuple{Field("Account", &SignerEntry::Account),
                      Uncoded("SignerWeight", &SignerEntry::SignerWeight)};
  }
  friend bool operator==(const SignerEntry&, const SignerEntry&) = default;
};

// The fields every transaction has.
class TxBase : public Transaction {
 public:
  // Only a starting value: TxRecord's constructor replaces it with the code of the concrete type.
  data::TransactionType TransactionType = PAYMENT;
  // Absent and zero are different states, so code that sets a flag must first create the value.
  std::optional<TransactionFlag> Flags;
  std::optional<uint32_t> SourceTag;
  // The sender, and the first key of Compare; trades take their taker from here.
  data::Account Account;
  // Second key of Compare, used only between transactions of the same account.
  uint32_t Sequence = 0;
  // A bare Value and not an Amount, so it carries no currency or issuer.
  Value Fee;  // native, in drops
  std::optional<Hash256> AccountTxnID;
  // While absent, GetPublicKey returns null; InitialiseForSigning creates it and leaves an
  // existing key as it is.
  std::optional<PublicKey> SigningPubKey;
  // Follows the same rule as the key, through GetSignature.
  std::optional<VariableLength> TxnSignature;
  // A vector has no absent state, so the description marks it kJsonOmitEmpty.
  std::vector<data::Memo> Memos;
  std::optional<Hash256> PreviousTxnID;
  std::optional<uint32_t> LastLedgerSequence;
  Hash256 Hash;  // the identifying hash; never part of the binary form

  // Static, so each concrete class hides this with its own Fields() and has to call it by its
  // qualified name to include the common part. A concrete class that left out its own would
  // silently be described by the common fields alone.
  static constexpr auto Fields() {
    // The pointers are to TxBase members, and they work on a concrete record too because it
    // derives from TxBase. A member added to the class but not to this list is missing from the
    // description.
    return std::tuple{
        Field("TransactionType", &TxBase::TransactionType),
        Field("Flags", &TxBase::Flags),
        Field("SourceTag", &TxBase::SourceTag),
        Field("Account", &TxBase::Account),
        Field("Sequence", &TxBase::Sequence),
        Field("Fee", &TxBase::Fee),
        Field("AccountTxnID", &TxBase::AccountTxnID),
        Field("SigningPubKey", &TxBase::SigningPubKey),
        Field("TxnSignature", &TxBase::TxnSignature),
        Field("Memos", &TxBase::Memos, kJsonOmitEmpty),
        Field("PreviousTxnID", &TxBase::PreviousTxnID),
        Field("LastLedgerSequence", &TxBase::LastLedgerSequence),
        Uncoded("Hash", &TxBase::Hash, kNotBinary, "hash"),
    };
  }

  // Returns the same object, not a separate base record, so changes made through it are changes to
  // the transaction.
  TxBase& GetBase() override { return *this; }
  const TxBase& GetBase() const override { return *this; }
  // Reads the stored field and not the compile-time code, so assigning TransactionType changes the
  // answer while the C++ class stays the same.
  data::TransactionType GetTransactionType() const override { return TransactionType; }
  // The name of the TransactionType field ("EnableAmendment" for an Amendment).
  std::string_view GetType() const override { return String(TransactionType); }
  // The mutable overload lets the hash be stored from outside; nothing in this class recomputes it
  // when a field changes.
  data::Hash256& GetHash() override { return Hash; }
  const data::Hash256& GetHash() const override { return Hash; }
  // Points into the optional, so the pointer is valid only while the record lives and the key is
  // not reset. Null means absent, which callers must check unless InitialiseForSigning has run.
  PublicKey* GetPublicKey() override { return SigningPubKey ? &*SigningPubKey : nullptr; }
  const PublicKey* GetPublicKey() const override {
    return SigningPubKey ? &*SigningPubKey : nullptr;
  }
  // Same lifetime and null rule as GetPublicKey.
  VariableLength* GetSignature() override { return TxnSignature ? &*TxnSignature : nullptr; }
  const VariableLength* GetSignature() const override {
    return TxnSignature ? &*TxnSignature : nullptr;
  }
  // Call it before writing through GetPublicKey or GetSignature on a fresh record, as both return
  // null until then.
  void InitialiseForSigning() override;
  // The prefix for the identifying hash; signing uses a different one, so the two hashes of a
  // transaction do not share their leading input.
  HashPrefix Prefix() const override { return HP_TRANSACTION_ID; }
  HashPrefix SigningPrefix() const override { return HP_TRANSACTION_SIGN; }
  // Returns a shared empty set that belongs to no record; Payment is the one record here that
  // overrides it.
  const data::PathSet& PathSet() const override;

  // -1, 0 or 1: by account (byte order), then by sequence, then by hash.
  int Compare(const TxBase& other) const;

 protected:
  // Protected, so a bare TxBase cannot be created, and copying or assigning through a TxBase
  // reference, which would cut off the concrete fields, does not compile from outside. Concrete
  // records can still be copied. Because the copy operations are declared, TxBase has no move of
  // its own, and moving a record copies the common part.
  TxBase() = default;
  TxBase(const TxBase&) = default;
  TxBase& operator=(const TxBase&) = default;
};

// The shared tail of every transaction record: its type code and its copy.
template <class Self, data::TransactionType kCode>
class TxRecord : public TxBase {
 public:
  // Gives the code without an object, for use in templates and constant expressions.
  static constexpr data::TransactionType kType = kCode;

  // Runs after TxBase's member initialisers, so it overrides the PAYMENT default; a fresh
  // CheckCash, for example, starts with CHECK_CASH.
  TxRecord() { this->TransactionType = kCode; }
  // Copies through Self's copy constructor, so the concrete fields are kept even when called
  // through a Transaction reference. The caller owns the result, and the copy includes the hash
  // and any signature.
  std::unique_ptr<Transaction> Clone() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
};

// The only record with payment paths, and so the only one that overrides PathSet().
class Payment final : public TxRecord<Payment, PAYMENT> {
 public:
  // A plain value, so a destination that was never set reads as a default account and not as
  // absent.
  data::Account Destination;
  std::optional<data::Amount> Amount;  // kRequired
  // Optional without the kRequired flag, unlike SendMax in CheckCreate.
  std::optional<data::Amount> SendMax;
  std::optional<data::Amount> DeliverMin;
  // Absent and present but empty are distinct here, though PathSet() gives an empty set for both.
  std::optional<data::PathSet> Paths;
  std::optional<uint32_t> DestinationTag;
  std::optional<Hash256> InvoiceID;

  static constexpr auto Fields() {
    // tuple_cat keeps the common fields in front and this record's after them in the order listed;
    // the concrete records below follow the same pattern.
    return std::tuple_cat(TxBase::Fields(), std::tuple{
                                                Field("Destination", &Payment::Destination),
                                                Field("Amount", &Payment::Amount, kRequired),
                                                Field("SendMax", &Payment::SendMax),
                                                Uncoded("DeliverMin", &Payment::DeliverMin),
                                                Field("Paths", &Payment::Paths),
                                                Field("DestinationTag", &Payment::DestinationTag),
                                                Field("InvoiceID", &Payment::InvoiceID),
                                            });
  }

  // The paths, or an empty set when Paths is absent.
  const data::PathSet& PathSet() const override;
};

// Destination always has a value, while the digest and both limits may be absent. Nothing in the
// record compares CancelAfter with FinishAfter.
class EscrowCreate final : public TxRecord<EscrowCreate, ESCROW_CREATE> {
 public:
  data::Account Destination;
  std::optional<data::Amount> Amount;  // kRequired
  std::optional<Hash256> Digest;
  std::optional<uint32_t> CancelAfter;
  std::optional<uint32_t> FinishAfter;
  std::optional<uint32_t> DestinationTag;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("Destination", &EscrowCreate::Destination),
                              Field("Amount", &EscrowCreate::Amount, kRequired),
                              Uncoded("Digest", &EscrowCreate::Digest),
                              Uncoded("CancelAfter", &EscrowCreate::CancelAfter),
                              Uncoded("FinishAfter", &EscrowCreate::FinishAfter),
                              Field("DestinationTag", &EscrowCreate::DestinationTag),
                          });
  }
};

// Method, Digest and Proof are independent optionals; the record itself does not tie one to
// another.
class EscrowFinish final : public TxRecord<EscrowFinish, ESCROW_FINISH> {
 public:
  data::Account Owner;
  // Plain, so 0 may be a set value or one never given. OfferCreate holds its field of the same
  // name as an optional and can tell them apart.
  uint32_t OfferSequence = 0;
  std::optional<uint8_t> Method;
  std::optional<Hash256> Digest;
  std::optional<Hash256> Proof;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("Owner", &EscrowFinish::Owner),
                              Field("OfferSequence", &EscrowFinish::OfferSequence),
                              Uncoded("Method", &EscrowFinish::Method),
                              Uncoded("Digest", &EscrowFinish::Digest),
                              Uncoded("Proof", &EscrowFinish::Proof),
                          });
  }
};

// All nine of its own fields are optional, so a change can be left out instead of being sent as
// zero or empty.
class AccountSet final : public TxRecord<AccountSet, ACCOUNT_SET> {
 public:
  std::optional<Hash128> EmailHash;
  std::optional<Hash256> WalletLocator;
  std::optional<uint32_t> WalletSize;
  std::optional<VariableLength> MessageKey;
  std::optional<VariableLength> Domain;
  std::optional<uint32_t> TransferRate;
  // The one field of this record described with Uncoded; the other eight use Field.
  std::optional<uint8_t> TickSize;
  // Absent differs from 0, and the same goes for ClearFlag. Both are separate from the common
  // Flags field, whose values Explain names.
  std::optional<uint32_t> SetFlag;
  std::optional<uint32_t> ClearFlag;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(), std::tuple{
                                                Field("EmailHash", &AccountSet::EmailHash),
                                                Field("WalletLocator", &AccountSet::WalletLocator),
                                                Field("WalletSize", &AccountSet::WalletSize),
                                                Field("MessageKey", &AccountSet::MessageKey),
                                                Field("Domain", &AccountSet::Domain),
                                                Field("TransferRate", &AccountSet::TransferRate),
                                                Uncoded("TickSize", &AccountSet::TickSize),
                                                Field("SetFlag", &AccountSet::SetFlag),
                                                Field("ClearFlag", &AccountSet::ClearFlag),
                                            });
  }
};

// Its two own fields are plain values with the same names and types as the first two of
// EscrowFinish, but the classes are unrelated beyond TxBase.
class EscrowCancel final : public TxRecord<EscrowCancel, ESCROW_CANCEL> {
 public:
  data::Account Owner;
  uint32_t OfferSequence = 0;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("Owner", &EscrowCancel::Owner),
                              Field("OfferSequence", &EscrowCancel::OfferSequence),
                          });
  }
};

// An absent key and a key with default contents are different records, so readers must test the
// optional before using it.
class SetRegularKey final : public TxRecord<SetRegularKey, SET_REGULAR_KEY> {
 public:
  std::optional<data::RegularKey> RegularKey;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{Field("RegularKey", &SetRegularKey::RegularKey)});
  }
};

// Both amounts can be missing in a record that has just been created, so Ratio checks them before
// dividing.
class OfferCreate final : public TxRecord<OfferCreate, OFFER_CREATE> {
 public:
  // Absent unless given; in OfferCancel the field of the same name is a plain number.
  std::optional<uint32_t> OfferSequence;
  std::optional<data::Amount> TakerPays;  // kRequired
  std::optional<data::Amount> TakerGets;  // kRequired
  std::optional<uint32_t> Expiration;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("OfferSequence", &OfferCreate::OfferSequence),
                              Field("TakerPays", &OfferCreate::TakerPays, kRequired),
                              Field("TakerGets", &OfferCreate::TakerGets, kRequired),
                              Field("Expiration", &OfferCreate::Expiration),
                          });
  }

  // TakerPays over TakerGets; a zero of TakerPays' kind when the ratio cannot be taken or either
  // is absent.
  Value Ratio() const;
};

// Refers to an offer by sequence number alone; the account comes from the common Account field.
class OfferCancel final : public TxRecord<OfferCancel, OFFER_CANCEL> {
 public:
  uint32_t OfferSequence = 0;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{Field("OfferSequence", &OfferCancel::OfferSequence)});
  }
};

// The quorum and the entries are held side by side, and the record does not check one against the
// other.
class SignerListSet final : public TxRecord<SignerListSet, SIGNER_LIST_SET> {
 public:
  uint32_t SignerQuorum = 0;
  std::vector<SignerEntry> SignerEntries;

  static constexpr auto Fields() {
    // The quorum carries kJsonOmitZero and the list kJsonOmitEmpty, so a default record is
    // described with both marked for omission. ElementsIn gives the name that wraps each entry,
    // which Memos get from the Memo struct instead.
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Uncoded("SignerQuorum", &SignerListSet::SignerQuorum, kJsonOmitZero),
                              Field("SignerEntries", &SignerListSet::SignerEntries, kJsonOmitEmpty)
                                  .ElementsIn("SignerEntry"),
                          });
  }
};

// Its own SourceTag is the base's: a second field of one name would leave readers, which find a
// field by name, unable to tell the two apart.
class PaymentChannelCreate final : public TxRecord<PaymentChannelCreate, PAYCHAN_CREATE> {
 public:
  // An optional with the required flag, so a missing amount is caught on writing and not sent as
  // zero.
  std::optional<data::Amount> Amount;  // kRequired
  data::Account Destination;
  uint32_t SettleDelay = 0;
  // A field of the transaction's content, not the signer's key: GetPublicKey still returns
  // SigningPubKey from TxBase.
  data::PublicKey PublicKey;
  std::optional<uint32_t> CancelAfter;
  std::optional<uint32_t> DestinationTag;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("Amount", &PaymentChannelCreate::Amount, kRequired),
                              Field("Destination", &PaymentChannelCreate::Destination),
                              Uncoded("SettleDelay", &PaymentChannelCreate::SettleDelay),
                              Field("PublicKey", &PaymentChannelCreate::PublicKey),
                              Uncoded("CancelAfter", &PaymentChannelCreate::CancelAfter),
                              Field("DestinationTag", &PaymentChannelCreate::DestinationTag),
                          });
  }
};

// Amount is required here, while the field of the same name in PaymentChannelClaim is not.
class PaymentChannelFund final : public TxRecord<PaymentChannelFund, PAYCHAN_FUND> {
 public:
  Hash256 Channel;
  std::optional<data::Amount> Amount;  // kRequired
  std::optional<uint32_t> Expiration;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Uncoded("Channel", &PaymentChannelFund::Channel),
                              Field("Amount", &PaymentChannelFund::Amount, kRequired),
                              Field("Expiration", &PaymentChannelFund::Expiration),
                          });
  }
};

// Apart from Channel its own fields are optional, so code must test Balance and Amount before
// reading them.
class PaymentChannelClaim final : public TxRecord<PaymentChannelClaim, PAYCHAN_CLAIM> {
 public:
  Hash256 Channel;
  std::optional<data::Amount> Balance;
  std::optional<data::Amount> Amount;
  // Separate from TxnSignature: GetSignature and InitialiseForSigning work on the common field and
  // never touch this one. The same is true of PublicKey below and SigningPubKey.
  std::optional<VariableLength> Signature;
  std::optional<data::PublicKey> PublicKey;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(), std::tuple{
                                                Uncoded("Channel", &PaymentChannelClaim::Channel),
                                                Field("Balance", &PaymentChannelClaim::Balance),
                                                Field("Amount", &PaymentChannelClaim::Amount),
                                                Field("Signature", &PaymentChannelClaim::Signature),
                                                Field("PublicKey", &PaymentChannelClaim::PublicKey),
                                            });
  }
};

// SendMax is the amount that must be set; the remaining optionals may stay absent when the record
// is written.
class CheckCreate final : public TxRecord<CheckCreate, CHECK_CREATE> {
 public:
  data::Account Destination;
  std::optional<data::Amount> SendMax;  // kRequired
  std::optional<uint32_t> DestinationTag;
  std::optional<uint32_t> Expiration;
  std::optional<Hash256> InvoiceID;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("Destination", &CheckCreate::Destination),
                              Field("SendMax", &CheckCreate::SendMax, kRequired),
                              Field("DestinationTag", &CheckCreate::DestinationTag),
                              Field("Expiration", &CheckCreate::Expiration),
                              Field("InvoiceID", &CheckCreate::InvoiceID),
                          });
  }
};

// Amount and DeliverMin are both optional and neither has the required flag, so the record accepts
// both, one or none.
class CheckCash final : public TxRecord<CheckCash, CHECK_CASH> {
 public:
  Hash256 CheckID;
  std::optional<data::Amount> Amount;
  std::optional<data::Amount> DeliverMin;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(), std::tuple{
                                                Uncoded("CheckID", &CheckCash::CheckID),
                                                Field("Amount", &CheckCash::Amount),
                                                Uncoded("DeliverMin", &CheckCash::DeliverMin),
                                            });
  }
};

// Names its target by hash alone, with no optional part of its own.
class CheckCancel final : public TxRecord<CheckCancel, CHECK_CANCEL> {
 public:
  Hash256 CheckID;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(), std::tuple{Uncoded("CheckID", &CheckCancel::CheckID)});
  }
};

// The quality fields are optional, so leaving one out differs from setting it to 0.
class TrustSet final : public TxRecord<TrustSet, TRUST_SET> {
 public:
  std::optional<data::Amount> LimitAmount;  // kRequired
  std::optional<uint32_t> QualityIn;
  std::optional<uint32_t> QualityOut;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("LimitAmount", &TrustSet::LimitAmount, kRequired),
                              Field("QualityIn", &TrustSet::QualityIn),
                              Field("QualityOut", &TrustSet::QualityOut),
                          });
  }
};

// The record of the type named "EnableAmendment".
class Amendment final : public TxRecord<Amendment, AMENDMENT> {
 public:
  // Shares the class's name, which is allowed only as long as the class declares no constructor;
  // the type code is set by TxRecord's constructor instead.
  Hash256 Amendment;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(), std::tuple{Field("Amendment", &Amendment::Amendment)});
  }
};

// Its four fields are plain numbers that start at 0 and carry no required flag, so a value that
// was forgotten looks the same as a deliberate zero.
class SetFee final : public TxRecord<SetFee, SET_FEE> {
 public:
  // 64 bits wide, unlike the three 32-bit fields after it, so a value copied from here into one of
  // them could be cut short.
  uint64_t BaseFee = 0;
  uint32_t ReferenceFeeUnits = 0;
  uint32_t ReserveBase = 0;
  uint32_t ReserveIncrement = 0;

  static constexpr auto Fields() {
    return std::tuple_cat(TxBase::Fields(),
                          std::tuple{
                              Field("BaseFee", &SetFee::BaseFee),
                              Field("ReferenceFeeUnits", &SetFee::ReferenceFeeUnits),
                              Field("ReserveBase", &SetFee::ReserveBase),
                              Field("ReserveIncrement", &SetFee::ReserveIncrement),
                          });
  }
};

}  // namespace chain::data
