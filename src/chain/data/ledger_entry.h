/*
 * Builds the state entries in layers: an abstract interface, a base that holds the shared fields
 * and answers the common accessors, and a template that stamps the type code and supplies copying.
 * The final classes on top add their own fields, a static Fields() tuple describing them and an
 * Affects() test. Code that holds entries of mixed types works through the interface, while
 * Fields() is not virtual and needs the concrete class. Nothing ties the fields of a record to one
 * another, so a reader must check each optional before using it.
 */
#pragma once
// Ledger entries: the common part leBase and the 12 entry records of the ledger's state (account
// roots, trust lines, offers, directories and the rest). Every record is a LedgerEntry and
// describes its fields (record.h) with leBase's in front. Unless a comment says otherwise an
// entry's fields are optional: metadata carries entries that hold only the fields that changed.
//
// A record made by its default constructor (or by LedgerEntryFactory, records.h) has its
// LedgerEntryType set to its own code and every optional field absent.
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
#include "chain/data/public_key.h"
#include "chain/data/record.h"
#include "chain/data/transaction.h"
#include "chain/data/types.h"
#include "chain/data/value.h"
#include "chain/data/variable_length.h"

namespace chain::data {

// A page or node number of a directory or owner list; an absent number is distinct from 0.
using NodeIndex = uint64_t;

// The view of an entry that does not depend on its type. The accessors come in pairs: the
// non-const one returns a reference into the record, so a caller holding only a LedgerEntry can
// set or clear the value, and that reference lives no longer than the record.
class LedgerEntry : public Hashable {
 public:
  // True when the entry concerns `account` (its owner, a party or an issuer; by type).
  virtual bool Affects(const data::Account& account) const = 0;
  // Explain() relies on this code to decide how an entry's flags are read, so a wrong code gives
  // wrong flag names.
  virtual data::LedgerEntryType GetLedgerEntryType() const = 0;
  // The entry's key in the state tree, absent when none is set.
  virtual std::optional<Hash256>& GetLedgerIndex() = 0;
  virtual const std::optional<Hash256>& GetLedgerIndex() const = 0;
  // The last transaction that changed the entry, absent when none is set.
  virtual std::optional<Hash256>& GetPreviousTxnId() = 0;
  virtual const std::optional<Hash256>& GetPreviousTxnId() const = 0;
  // The ledger sequence it belongs to; 0 for an entry.
  virtual uint32_t Ledger() const = 0;
  // For an entry this is a separate value from GetHash(): leBase keeps Id and Hash side by side,
  // and setting one leaves the other unchanged. A Ledger, by contrast, returns its Hash for both.
  virtual Hash256& NodeId() = 0;
  virtual const Hash256& NodeId() const = 0;
  virtual data::NodeType NodeType() const = 0;
  // A copy of the whole record.
  virtual std::unique_ptr<LedgerEntry> Clone() const = 0;
};

// A list of entries of any type.
using LedgerEntrySlice = std::vector<Poly<LedgerEntry>>;

// The names of the flags set in `flags`, read as the flags of `entry`'s type (types.h).
std::vector<std::string_view> Explain(LedgerEntryFlag flags, const LedgerEntry& entry);

// The fields every entry has.
class leBase : public LedgerEntry {
 public:
  // The member has the same name as its type, so inside the class the type must be written
  // data::LedgerEntryType. The 0 is only a starting value: the LeRecord constructor replaces it
  // with the record's code.
  data::LedgerEntryType LedgerEntryType = data::LedgerEntryType(0);
  std::optional<Hash256> LedgerIndex;
  std::optional<Hash256> PreviousTxnID;
  // Unlike PreviousTxnID, this has no virtual accessor, so it can be read only through leBase or a
  // concrete record.
  std::optional<uint32_t> PreviousTxnLgrSeq;
  // Bookkeeping, never in the binary or the JSON form: the entry's hash and its node id.
  Hash256 Hash;
  // Returned by NodeId(). Like Hash it is left out of Fields(), yet Clone() copies both because it
  // copies the whole object.
  Hash256 Id;

  // Being static, this is hidden by the Fields() of each record, which calls it first and appends
  // its own list. Called on leBase itself it gives just these four descriptions, so a function
  // that needs all of a record's fields must be given the concrete type.
  static constexpr auto Fields() {
    return std::tuple{
        Field("LedgerEntryType", &leBase::LedgerEntryType, kOmitWhenNested),
        Field("LedgerIndex", &leBase::LedgerIndex, kNoFlags, "index"),
        Field("PreviousTxnID", &leBase::PreviousTxnID),
        Field("PreviousTxnLgrSeq", &leBase::PreviousTxnLgrSeq),
    };
  }

  // The name of the LedgerEntryType field ("DirectoryNode" for a Directory).
  std::string_view GetType() const override { return String(LedgerEntryType); }
  // Reads the stored field, not the constant kType. Overwriting LedgerEntryType therefore changes
  // what this, GetType() and Explain() report, while the C++ class and its Affects() stay the
  // same.
  data::LedgerEntryType GetLedgerEntryType() const override { return LedgerEntryType; }
  // The prefix and the node type are the same for every record here; the kind of entry shows only
  // in LedgerEntryType.
  HashPrefix Prefix() const override { return HP_LEAF_NODE; }
  data::NodeType NodeType() const override { return NT_ACCOUNT_NODE; }
  uint32_t Ledger() const override { return 0; }
  data::Hash256& GetHash() override { return Hash; }
  const data::Hash256& GetHash() const override { return Hash; }
  data::Hash256& NodeId() override { return Id; }
  const data::Hash256& NodeId() const override { return Id; }
  std::optional<data::Hash256>& GetLedgerIndex() override { return LedgerIndex; }
  const std::optional<data::Hash256>& GetLedgerIndex() const override { return LedgerIndex; }
  std::optional<data::Hash256>& GetPreviousTxnId() override { return PreviousTxnID; }
  const std::optional<data::Hash256>& GetPreviousTxnId() const override { return PreviousTxnID; }

 protected:
  // Protected, so that only derived classes can construct or copy this part. That stops a record
  // from being copied into a bare leBase and losing its own fields. Because the copy operations
  // are declared, the class has no implicit move, and moving a record copies these shared fields.
  leBase() = default;
  leBase(const leBase&) = default;
  leBase& operator=(const leBase&) = default;
};

// The shared tail of every entry record: its type code and its copy.
template <class Self, data::LedgerEntryType kCode>
class LeRecord : public leBase {
 public:
  // Gives the code from the type alone, for templates that have no object at hand. It cannot
  // change, whereas the LedgerEntryType field can.
  static constexpr data::LedgerEntryType kType = kCode;

  // Runs after the leBase members are initialised, so the code replaces the 0 set there. A record
  // class that declares its own constructors still gets its code from here.
  LeRecord() { this->LedgerEntryType = kCode; }
  std::unique_ptr<LedgerEntry> Clone() const override {
    // The cast is valid only if Self is the class that derives from this template, as in "class
    // Offer final : public LeRecord<Offer, OFFER>". Naming another record there would compile and
    // then read the object as the wrong type. The copy is made by Self's copy constructor, and the
    // caller owns the result.
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
};

// An entry that carries only changed fields may lack Account; Affects() is then false for every
// account, including the real owner.
class AccountRoot final : public LeRecord<AccountRoot, ACCOUNT_ROOT> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  // Field and type share a name, hence the data:: prefix. After this declaration a plain Account
  // inside the class means the field, which is also why the parameter of Affects() is spelled
  // data::Account.
  std::optional<data::Account> Account;
  std::optional<uint32_t> Sequence;
  // A bare Value with no issuer beside it, unlike the Balance of TavrinState, which is a full
  // Amount.
  std::optional<Value> Balance;
  std::optional<uint32_t> OwnerCount;
  std::optional<Hash256> AccountTxnID;
  std::optional<data::RegularKey> RegularKey;
  std::optional<Hash128> EmailHash;
  std::optional<Hash256> WalletLocator;
  std::optional<uint32_t> WalletSize;
  std::optional<VariableLength> MessageKey;
  std::optional<uint8_t> TickSize;
  std::optional<uint32_t> TransferRate;
  std::optional<VariableLength> Domain;
  std::optional<VariableLength> Signers;

  static constexpr auto Fields() {
    // The leBase descriptions come first and the record's own follow in the order listed. A new
    // member must also be added to this tuple, since a member left out, as Hash and Id are in
    // leBase, is not described at all.
    return std::tuple_cat(leBase::Fields(), std::tuple{
                                                Field("Flags", &AccountRoot::Flags),
                                                Field("Account", &AccountRoot::Account),
                                                Field("Sequence", &AccountRoot::Sequence),
                                                Field("Balance", &AccountRoot::Balance),
                                                Field("OwnerCount", &AccountRoot::OwnerCount),
                                                Field("AccountTxnID", &AccountRoot::AccountTxnID),
                                                Field("RegularKey", &AccountRoot::RegularKey),
                                                Field("EmailHash", &AccountRoot::EmailHash),
                                                Field("WalletLocator", &AccountRoot::WalletLocator),
                                                Field("WalletSize", &AccountRoot::WalletSize),
                                                Field("MessageKey", &AccountRoot::MessageKey),
                                                Uncoded("TickSize", &AccountRoot::TickSize),
                                                Field("TransferRate", &AccountRoot::TransferRate),
                                                Field("Domain", &AccountRoot::Domain),
                                                Uncoded("Signers", &AccountRoot::Signers),
                                            });
  }

  // Account equals the account.
  bool Affects(const data::Account& account) const override;
};

// The entry type named "DirectoryNode": one page of an owner or order-book directory.
class Directory final : public LeRecord<Directory, DIRECTORY> {
 public:
  // The same flag type serves all records, and the same bit may mean different things in two of
  // them. Pass the entry to Explain() along with the flags so that they are read for the right
  // type.
  std::optional<LedgerEntryFlag> Flags;
  std::optional<Hash256> RootIndex;
  std::optional<Vector256> Indexes;
  // Setting this does not make Affects() true: a directory is not reported for its owner.
  std::optional<data::Account> Owner;
  // This and the next three fields give a currency and an issuer for either side of an order book.
  // They are separate 160-bit hashes, not Amounts, and each can be absent on its own.
  std::optional<Hash160> TakerPaysCurrency;
  std::optional<Hash160> TakerPaysIssuer;
  std::optional<Hash160> TakerGetsCurrency;
  std::optional<Hash160> TakerGetsIssuer;
  std::optional<data::ExchangeRate> ExchangeRate;
  // Links to the neighbouring pages. Absent and 0 are different answers, so test the optional
  // itself and not just the number.
  std::optional<NodeIndex> IndexNext;
  std::optional<NodeIndex> IndexPrevious;

  static constexpr auto Fields() {
    // The NodeIndex fields in this header are all listed with kJsonHex64, so give the flag to any
    // new one as well. It is not limited to them: ExchangeRate here and BaseFee in FeeSettings
    // carry it too.
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &Directory::Flags),
                              Field("RootIndex", &Directory::RootIndex),
                              Field("Indexes", &Directory::Indexes),
                              Field("Owner", &Directory::Owner),
                              Field("TakerPaysCurrency", &Directory::TakerPaysCurrency),
                              Field("TakerPaysIssuer", &Directory::TakerPaysIssuer),
                              Field("TakerGetsCurrency", &Directory::TakerGetsCurrency),
                              Field("TakerGetsIssuer", &Directory::TakerGetsIssuer),
                              Field("ExchangeRate", &Directory::ExchangeRate, kJsonHex64),
                              Field("IndexNext", &Directory::IndexNext, kJsonHex64),
                              Field("IndexPrevious", &Directory::IndexPrevious, kJsonHex64),
                          });
  }

  // Never.
  bool Affects(const data::Account&) const override { return false; }
};

// One amendment that has majority support, and since when.
struct Majority {
  // Majority is a plain struct and not a ledger entry: it has no type code, index or hash, and its
  // Fields() does not start with those of leBase.
  std::optional<Hash256> Amendment;
  // A raw 32-bit number, whereas the ledger header keeps its CloseTime as a TavrinTime.
  std::optional<uint32_t> CloseTime;

  static constexpr std::string_view kKind = "Majority";
  static constexpr auto Fields() {
    return std::tuple{Field("Amendment", &Majority::Amendment),
                      Field("CloseTime", &Majority::CloseTime)};
  }
  // Compares both optionals: two absent values are equal, and an absent one differs from a present
  // 0.
  friend bool operator==(const Majority&, const Majority&) = default;
};

class Amendments final : public LeRecord<Amendments, AMENDMENTS> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  // A data member may bear its class's name only while the class declares no constructor, so
  // adding one to Amendments will not compile unless this field is renamed. In &Amendments::Flags
  // the name before the :: still means the class, because only types and namespaces are looked up
  // there.
  std::optional<Vector256> Amendments;
  // A plain vector, so an absent list and an empty one look the same here, unlike the optional
  // Amendments above.
  std::vector<Majority> Majorities;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &Amendments::Flags),
                              Field("Amendments", &Amendments::Amendments),
                              Uncoded("Majorities", &Amendments::Majorities, kJsonOmitEmpty),
                          });
  }

  // Never.
  bool Affects(const data::Account&) const override { return false; }
};

class LedgerHashes final : public LeRecord<LedgerHashes, LEDGER_HASHES> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  // The two bounds and the list are optional independently of each other, so an entry may hold one
  // bound without the other, or bounds without Hashes.
  std::optional<uint32_t> FirstLedgerSequence;
  std::optional<uint32_t> LastLedgerSequence;
  std::optional<Vector256> Hashes;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &LedgerHashes::Flags),
                              Field("FirstLedgerSequence", &LedgerHashes::FirstLedgerSequence),
                              Field("LastLedgerSequence", &LedgerHashes::LastLedgerSequence),
                              Field("Hashes", &LedgerHashes::Hashes),
                          });
  }

  // Never.
  bool Affects(const data::Account&) const override { return false; }
};

// Affects() looks at Account alone. The issuers inside TakerPays and TakerGets are not compared,
// so an offer is not reported for the account that issues what it trades.
class Offer final : public LeRecord<Offer, OFFER> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  std::optional<data::Account> Account;
  std::optional<uint32_t> Sequence;
  // The upper part of Ratio(), with TakerGets below it: paying 200 to get 50 is a ratio of 4.
  // Swapping the two would turn that into 0.25.
  std::optional<Amount> TakerPays;
  std::optional<Amount> TakerGets;
  std::optional<Hash256> BookDirectory;
  std::optional<NodeIndex> BookNode;
  std::optional<NodeIndex> OwnerNode;
  std::optional<uint32_t> Expiration;

  static constexpr auto Fields() {
    // Sequence is given the lower-case name "sequence" here, while AccountRoot, Ticket and Check
    // list theirs without a separate name. Code that handles the field across record types must
    // allow for both.
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &Offer::Flags),
                              Field("Account", &Offer::Account),
                              Field("Sequence", &Offer::Sequence, kNoFlags, "sequence"),
                              Field("TakerPays", &Offer::TakerPays),
                              Field("TakerGets", &Offer::TakerGets),
                              Field("BookDirectory", &Offer::BookDirectory),
                              Field("BookNode", &Offer::BookNode, kJsonHex64),
                              Field("OwnerNode", &Offer::OwnerNode, kJsonHex64),
                              Field("Expiration", &Offer::Expiration),
                          });
  }

  // Account equals the account.
  bool Affects(const data::Account& account) const override;
  // TakerPays over TakerGets; a zero when either is absent or the ratio cannot be taken.
  Value Ratio() const;
};

// A trust line between two accounts.
class TavrinState final : public LeRecord<TavrinState, TAVRIN_STATE> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  // The two accounts of the line are known only as the issuers of LowLimit and HighLimit; there is
  // no Account field. A partial entry that holds just a Balance therefore affects nobody, and one
  // that holds a single limit is found for that side only.
  std::optional<Amount> LowLimit;
  std::optional<Amount> HighLimit;
  std::optional<Amount> Balance;
  // From here on, each Low field has a High counterpart for the other side of the line. Change the
  // two together, in the members and in Fields().
  std::optional<NodeIndex> LowNode;
  std::optional<NodeIndex> HighNode;
  std::optional<uint32_t> LowQualityIn;
  std::optional<uint32_t> LowQualityOut;
  std::optional<uint32_t> HighQualityIn;
  std::optional<uint32_t> HighQualityOut;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &TavrinState::Flags),
                              Field("LowLimit", &TavrinState::LowLimit),
                              Field("HighLimit", &TavrinState::HighLimit),
                              Field("Balance", &TavrinState::Balance),
                              Field("LowNode", &TavrinState::LowNode, kJsonHex64),
                              Field("HighNode", &TavrinState::HighNode, kJsonHex64),
                              Field("LowQualityIn", &TavrinState::LowQualityIn),
                              Field("LowQualityOut", &TavrinState::LowQualityOut),
                              Field("HighQualityIn", &TavrinState::HighQualityIn),
                              Field("HighQualityOut", &TavrinState::HighQualityOut),
                          });
  }

  // The issuer of LowLimit or of HighLimit equals the account; the currencies play no part.
  bool Affects(const data::Account& account) const override;
};

class FeeSettings final : public LeRecord<FeeSettings, FEE_SETTINGS> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  // The only 64-bit number in this record, and the only one listed with kJsonHex64; the other fees
  // and reserves are 32-bit and carry no flag.
  std::optional<uint64_t> BaseFee;
  std::optional<uint32_t> ReferenceFeeUnits;
  std::optional<uint32_t> ReserveBase;
  std::optional<uint32_t> ReserveIncrement;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &FeeSettings::Flags),
                              Field("BaseFee", &FeeSettings::BaseFee, kJsonHex64),
                              Field("ReferenceFeeUnits", &FeeSettings::ReferenceFeeUnits),
                              Field("ReserveBase", &FeeSettings::ReserveBase),
                              Field("ReserveIncrement", &FeeSettings::ReserveIncrement),
                          });
  }

  // Never.
  bool Affects(const data::Account&) const override { return false; }
};

class Escrow final : public LeRecord<Escrow, ESCROW> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  // Account, Destination and Amount are plain values, so Affects() can compare without testing for
  // presence. The cost is that a newly made Escrow holds default values here, which cannot be told
  // from fields that were never filled in.
  data::Account Account;      // always present
  data::Account Destination;  // always present
  data::Amount Amount;        // always present
  std::optional<VariableLength> Condition;
  std::optional<uint32_t> CancelAfter;
  std::optional<uint32_t> FinishAfter;
  std::optional<uint32_t> SourceTag;
  std::optional<uint32_t> DestinationTag;
  // A page number and not an account: it does not say who owns the entry and plays no part in
  // Affects().
  std::optional<NodeIndex> OwnerNode;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(), std::tuple{
                                                Field("Flags", &Escrow::Flags),
                                                Field("Account", &Escrow::Account),
                                                Field("Destination", &Escrow::Destination),
                                                Field("Amount", &Escrow::Amount),
                                                Uncoded("Condition", &Escrow::Condition),
                                                Uncoded("CancelAfter", &Escrow::CancelAfter),
                                                Uncoded("FinishAfter", &Escrow::FinishAfter),
                                                Field("SourceTag", &Escrow::SourceTag),
                                                Field("DestinationTag", &Escrow::DestinationTag),
                                                Field("OwnerNode", &Escrow::OwnerNode, kJsonHex64),
                                            });
  }

  // Account or Destination equals the account.
  bool Affects(const data::Account& account) const override;
};

// No field names the account that owns the list. Affects() is true for the signers only, so the
// owner is not found unless it is also among them.
class SignerList final : public LeRecord<SignerList, SIGNER_LIST> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  std::optional<NodeIndex> OwnerNode;
  std::optional<uint32_t> SignerQuorum;
  // Affects() walks this in order and stops at the first match. An empty list affects nobody, and
  // an entry whose own Account is absent is skipped.
  std::vector<SignerEntry> SignerEntries;
  std::optional<uint32_t> SignerListID;

  static constexpr auto Fields() {
    // SignerEntries is the one list in this header that also names its elements, through
    // ElementsIn. The name goes with the field's description and not with the vector, so it must
    // stay attached to this Field() call.
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &SignerList::Flags),
                              Field("OwnerNode", &SignerList::OwnerNode, kJsonHex64),
                              Uncoded("SignerQuorum", &SignerList::SignerQuorum),
                              Field("SignerEntries", &SignerList::SignerEntries, kJsonOmitEmpty)
                                  .ElementsIn("SignerEntry"),
                              Uncoded("SignerListID", &SignerList::SignerListID),
                          });
  }

  // The Account of any signer entry equals the account.
  bool Affects(const data::Account& account) const override;
};

class Ticket final : public LeRecord<Ticket, TICKET> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  std::optional<data::Account> Account;
  std::optional<uint32_t> Sequence;
  std::optional<NodeIndex> OwnerNode;
  // Held as an optional Account like the owner, but an account that appears only here does not get
  // the ticket from Affects().
  std::optional<data::Account> Target;
  std::optional<uint32_t> Expiration;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(), std::tuple{
                                                Field("Flags", &Ticket::Flags),
                                                Field("Account", &Ticket::Account),
                                                Field("Sequence", &Ticket::Sequence),
                                                Field("OwnerNode", &Ticket::OwnerNode, kJsonHex64),
                                                Field("Target", &Ticket::Target),
                                                Field("Expiration", &Ticket::Expiration),
                                            });
  }

  // Account equals the account; the Target does not count.
  bool Affects(const data::Account& account) const override;
};

class PayChannel final : public LeRecord<PayChannel, PAY_CHANNEL> {
 public:
  std::optional<LedgerEntryFlag> Flags;
  std::optional<data::Account> Account;
  std::optional<data::Account> Destination;
  // Amount and Balance are both full Amounts, and nothing here checks that they agree in issuer or
  // that one stays within the other.
  std::optional<data::Amount> Amount;
  std::optional<data::Amount> Balance;
  // Account, Amount and PublicKey each share a name with their type, so all three types need the
  // data:: prefix throughout this class.
  std::optional<data::PublicKey> PublicKey;
  std::optional<uint32_t> SettleDelay;
  std::optional<NodeIndex> OwnerNode;
  std::optional<uint32_t> Expiration;
  std::optional<uint32_t> CancelAfter;
  std::optional<uint32_t> DestinationTag;
  std::optional<uint32_t> SourceTag;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(),
                          std::tuple{
                              Field("Flags", &PayChannel::Flags),
                              Field("Account", &PayChannel::Account),
                              Field("Destination", &PayChannel::Destination),
                              Field("Amount", &PayChannel::Amount),
                              Field("Balance", &PayChannel::Balance),
                              Field("PublicKey", &PayChannel::PublicKey),
                              Uncoded("SettleDelay", &PayChannel::SettleDelay),
                              Field("OwnerNode", &PayChannel::OwnerNode, kJsonHex64),
                              Field("Expiration", &PayChannel::Expiration),
                              Uncoded("CancelAfter", &PayChannel::CancelAfter),
                              Field("DestinationTag", &PayChannel::DestinationTag),
                              Field("SourceTag", &PayChannel::SourceTag),
                          });
  }

  // Account or Destination equals the account.
  bool Affects(const data::Account& account) const override;
};

// A check has no Flags field.
class Check final : public LeRecord<Check, CHECK> {
 public:
  // Either party is enough for Affects(), so a partial entry that has lost its Account is still
  // found for its Destination.
  std::optional<data::Account> Account;
  std::optional<data::Account> Destination;
  std::optional<uint32_t> Expiration;
  // Amount needs no data:: here because Check has no member of that name; adding one would require
  // the prefix, as in PayChannel.
  std::optional<Amount> SendMax;
  std::optional<uint32_t> Sequence;

  static constexpr auto Fields() {
    return std::tuple_cat(leBase::Fields(), std::tuple{
                                                Field("Account", &Check::Account),
                                                Field("Destination", &Check::Destination),
                                                Field("Expiration", &Check::Expiration),
                                                Field("SendMax", &Check::SendMax),
                                                Field("Sequence", &Check::Sequence),
                                            });
  }

  // Account or Destination equals the account.
  bool Affects(const data::Account& account) const override;
};

}  // namespace chain::data
