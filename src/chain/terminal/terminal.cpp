/*
 * Turns ledger objects into single lines of text and writes them to one shared output. Each
 * NewBundle overload formats its kind into a Bundle, a style plus bare text, or returns an error
 * when the line cannot be made. Both transaction overloads go through NewTxBundle, and the one
 * with metadata then adjusts the style by the result. PrintBundle adds indent, line break and
 * colour sequences and hands the finished line to the output's write function. The output is
 * process-wide state under one mutex, and the first print picks standard output if none was set
 * before.
 */
#include "chain/terminal/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chain/data/codec.h"
#include "chain/data/records.h"
#include "chain/data/sign.h"

namespace chain::terminal {

using common::Fail;
using common::Ok;
using common::Result;
using common::Sprintf;
using common::Status;

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// The switch has no default, so a compiler can warn when a new Style is added without a sequence
// here. A value outside the enum falls through to the empty string and prints uncoloured.
std::string_view startOf(Style s) {
  switch (s) {
    case Style::kLedger:
      return "\x1b[31;4m";
    case Style::kLe:
      return "\x1b[37m";
    case Style::kTx:
      return "\x1b[32m";
    case Style::kValidation:
      return "\x1b[33;1m";
    case Style::kTrade:
      return "\x1b[34m";
    case Style::kBalance:
      return "\x1b[35m";
    case Style::kProposal:
    case Style::kPath:
    case Style::kOffer:
    case Style::kLine:
      return "\x1b[33m";
    case Style::kInfo:
      return "\x1b[31m";
  }
  return "";
}

// The tests run from the smallest indent up, so the first bit found wins: flags 1|2|4 = 7 give 4
// spaces, not 23.
std::string_view indentOf(Flag flags) {
  if (flags & Indent) return "    ";
  if (flags & DoubleIndent) return "        ";
  if (flags & TripleIndent) return "           ";
  return "";
}

// Output state; guarded by mu.
std::mutex mu;
Output output;
// Tells an output that was chosen from the default-built one, whose empty write function must not
// be called.
bool outputSet = false;

// The colour decision is made once, here: a later change of TERM has no effect until the output is
// set again. An unset TERM does not count as "dumb". The descriptor is only captured by number and
// never closed, so the caller must keep it open for as long as lines go to it.
Output fdOutput(int fd) {
  const char* term = std::getenv("TERM");
  bool colours = ::isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
  return Output{[fd](std::string_view text) -> Status {
                  // write may take only part of the text, so the rest is tried again: of 100 bytes
                  // with 60 taken, the next round sends the last 40. An empty text makes no call
                  // at all.
                  while (!text.empty()) {
                    ssize_t n = ::write(fd, text.data(), text.size());
                    if (n < 0) return Fail(Sprintf("write: %s", std::strerror(errno)));
                    text.remove_prefix(size_t(n));
                  }
                  return Ok();
                },
                colours};
}

// Texts of optional parts: "<nil>" when absent.
template <typename T>
std::string textOf(const std::optional<T>& v) {
  return v ? v->String() : "<nil>";
}

// An absent number prints as 0, so a line cannot tell it from a stored 0. The explicit cast also
// lets flag types through.
template <typename T>
uint64_t numberOf(const std::optional<T>& v) {
  return v ? uint64_t(*v) : 0;
}

std::string timeText(const data::TavrinTime& t) {
  return t.String();
}

// Falls back to the key's plain text when the node form cannot be made, so a bad key still gives a
// line.
std::string nodeKey(const data::PublicKey& key) {
  auto text = key.NodePublicKey();
  return text ? *text : key.String();
}

}  // namespace

std::string_view MemoSymbol(const data::Transaction& tx) {
  return tx.GetBase().Memos.empty() ? "✗" : "✓";
}

// The check yields a result that holds a bool. Both must be good for a "✓", so a check that failed
// to run looks the same as a wrong signature.
std::string_view SignSymbol(const data::Signer& s) {
  auto valid = data::CheckSignature(s);
  return valid && *valid ? "✓" : "✗";
}

Result<Bundle> NewTxBundle(const data::Transaction& tx, std::string_view prefix, Flag flags) {
  const auto& base = tx.GetBase();
  std::string text;
  if (flags & ShowTransactionId) {
    // The hash is computed from the transaction rather than read from a field, and this is the one
    // step here that can fail the whole line.
    auto hash = data::NodeId(tx);
    if (!hash) return Fail(hash.error());
    text = hash->String() + " ";
  }
  text += Sprintf("%s %-11s %-8s %s%s %-34s %-9d ", SignSymbol(tx),
                  data::String(tx.GetTransactionType()), base.Fee.String(), prefix, MemoSymbol(tx),
                  base.Account.String(), base.Sequence);
  // The common columns are in place by now, and this chain only appends what is special to a type.
  // A type without a branch keeps the common columns and is not an error, unlike an unknown ledger
  // entry.
  if (const auto* p = dynamic_cast<const data::Payment*>(&tx)) {
    text += Sprintf("=> %-34s %-60s %-60s", p->Destination.String(), textOf(p->Amount),
                    textOf(p->SendMax));
  } else if (const auto* o = dynamic_cast<const data::OfferCreate*>(&tx)) {
    text += Sprintf("%-9d %-60s %-60s %-18s", numberOf(o->OfferSequence), textOf(o->TakerPays),
                    textOf(o->TakerGets), o->Ratio().String());
  } else if (const auto* c = dynamic_cast<const data::OfferCancel*>(&tx)) {
    text += Sprintf("%-9d", c->OfferSequence);
  } else if (dynamic_cast<const data::AccountSet*>(&tx) != nullptr) {
    // Repeats the sequence already printed in the common columns, so sequence 31 shows twice.
    text += Sprintf("%-9d", base.Sequence);
  } else if (const auto* t = dynamic_cast<const data::TrustSet*>(&tx)) {
    text += Sprintf("%-60s %d %d", textOf(t->LimitAmount), numberOf(t->QualityIn),
                    numberOf(t->QualityOut));
  }
  return Bundle{Style::kTx, std::move(text)};
}

Result<Bundle> NewBundle(const data::Transaction& tx, Flag flags) {
  return NewTxBundle(tx, "", flags);
}

Result<Bundle> NewBundle(const data::TransactionWithMetaData& txm, Flag flags) {
  // Must come before the dereference below, as the transaction can be absent.
  if (!txm.Transaction) return Fail("transaction with metadata holds no transaction");
  auto result = txm.MetaData.TransactionResult;
  std::string prefix = std::string(data::Symbol(result)) + " ";
  // The sequence goes in front of the result symbol: ledger 42 gives "42", padded to 9 columns, a
  // space, then the symbol. NewTxBundle places all of this before the memo mark.
  if (flags & ShowLedgerSequence) prefix = Sprintf("%-9d %s", txm.LedgerSequence, prefix);
  auto bundle = NewTxBundle(*txm.Transaction, prefix, flags);
  if (!bundle) return bundle;
  // Order matters: a transaction that touched no nodes becomes yellow whatever its result, and
  // only one that did touch nodes can turn red for failing. Otherwise the green from NewTxBundle
  // stays.
  if (txm.MetaData.AffectedNodes.empty()) {
    bundle->color = Style::kProposal;
  } else if (!data::Success(result)) {
    bundle->color = Style::kInfo;
  }
  return bundle;
}

// The flags go unused here, as in the overloads below, because PrintBundle applies the indent
// itself.
Result<Bundle> NewBundle(const data::LedgerEntry& entry, Flag) {
  std::string text = Sprintf("%-11s ", data::String(entry.GetLedgerEntryType()));
  if (const auto* a = dynamic_cast<const data::AccountRoot*>(&entry)) {
    text += Sprintf("%-34s %08X %s", textOf(a->Account), numberOf(a->Flags), textOf(a->Balance));
  } else if (const auto* s = dynamic_cast<const data::TavrinState*>(&entry)) {
    text += Sprintf("%s %s %s", textOf(s->Balance), textOf(s->HighLimit), textOf(s->LowLimit));
  } else if (const auto* o = dynamic_cast<const data::Offer*>(&entry)) {
    text += Sprintf("%-34s %-60s %-60s %-18s", textOf(o->Account), textOf(o->TakerPays),
                    textOf(o->TakerGets), o->Ratio().String());
  } else if (const auto* f = dynamic_cast<const data::FeeSettings*>(&entry)) {
    text += Sprintf("%d %d %d %d", numberOf(f->BaseFee), numberOf(f->ReferenceFeeUnits),
                    numberOf(f->ReserveBase), numberOf(f->ReserveIncrement));
  } else if (const auto* h = dynamic_cast<const data::LedgerHashes*>(&entry)) {
    text += Sprintf("%d hashes", h->Hashes ? h->Hashes->hashes.size() : 0);
  } else if (const auto* m = dynamic_cast<const data::Amendments*>(&entry)) {
    text += Sprintf("%s", textOf(m->Amendments));
  } else {
    // Drops the type name already put in text. Println then shows this message in place of a line.
    return Fail("Unknown Ledger Entry Type");
  }
  return Bundle{Style::kLe, std::move(text)};
}

Result<Bundle> NewBundle(const data::InnerNode& node, Flag) {
  return Bundle{Style::kLe, Sprintf("%s: %d hashes", data::String(node.NodeType()), node.Count())};
}

Result<Bundle> NewBundle(const data::Path& path, Flag) {
  auto signature = path.Signature();
  // Without a signature there is no line, so the error goes to the caller.
  if (!signature) return Fail(signature.error());
  return Bundle{Style::kPath, Sprintf("Path: %08X %s", *signature, path.String())};
}

Result<Bundle> NewBundle(const data::Validation& v, Flag) {
  return Bundle{Style::kValidation,
                Sprintf("%s Validation: %s %s %s %-8d %08X %s", SignSymbol(v),
                        nodeKey(v.SigningPubKey), timeText(v.SigningTime), v.LedgerHash.String(),
                        v.LedgerSequence, v.Flags, v.Amendments.String())};
}

Result<Bundle> NewBundle(const data::Ledger& ledger, Flag) {
  return Bundle{Style::kLedger, Sprintf("Ledger %d closed at %s", ledger.LedgerSequence,
                                        timeText(ledger.CloseTime))};
}

Result<Bundle> NewBundle(const websockets::LedgerStreamMsg& msg, Flag) {
  return Bundle{Style::kLedger,
                Sprintf("Ledger %d closed at %s with %d transactions", msg.LedgerSequence,
                        timeText(msg.LedgerTime), msg.TxnCount)};
}

Result<Bundle> NewBundle(const websockets::ServerStreamMsg& msg, Flag) {
  return Bundle{Style::kInfo,
                Sprintf("Server Status: %s (%d/%d)", msg.Status, msg.LoadFactor, msg.LoadBase)};
}

Result<Bundle> NewBundle(const data::Proposal& p, Flag) {
  return Bundle{Style::kProposal,
                Sprintf("%s Proposal:   %s %s %s %s", SignSymbol(p), nodeKey(p.PublicKey),
                        timeText(p.CloseTime), p.PreviousLedger.String(), p.LedgerHash.String())};
}

namespace {

std::string_view check(bool set) {
  return set ? "✓" : "✗";
}

}  // namespace

Result<Bundle> NewBundle(const data::Balance& b, Flag) {
  return Bundle{
      Style::kBalance,
      Sprintf("CounterParty: %-34s  Currency: %s Balance: %20s Change: %20s",
              b.CounterParty.String(), b.Currency.String(), b.Balance.String(), b.Change.String())};
}

// Elements are joined by single spaces, and an empty list gives "[]".
Result<Bundle> NewBundle(const data::BalanceSlice& balances, Flag) {
  std::string text = "[";
  for (size_t i = 0; i < balances.size(); ++i) {
    if (i > 0) text += " ";
    text += balances[i].String();
  }
  return Bundle{Style::kInfo, text + "]"};
}

Result<Bundle> NewBundle(const data::Trade& t, Flag) {
  return Bundle{Style::kTrade,
                Sprintf("Trade: %-34s => %-34s  %22.8f  %60s =>  %-60s", t.Giver.String(),
                        t.Taker.String(), t.Rate(), t.Got.String(), t.Paid.String())};
}

Result<Bundle> NewBundle(const data::AccountLine& l, Flag) {
  return Bundle{Style::kLine, Sprintf("Line: %20s %3s %34s %34s %20s %s %s %8d %8d",
                                      l.Balance.String(), l.Currency.String(), l.Account.String(),
                                      l.Limit.String(), l.LimitPeer.String(), check(l.NoTavrin),
                                      check(l.NoTavrinPeer), l.QualityIn, l.QualityOut)};
}

Result<Bundle> NewBundle(const data::AccountOffer& o, Flag) {
  return Bundle{Style::kOffer,
                Sprintf("Offer: %08X %9d %34s %62s %62s", uint32_t{o.Flags}, o.Sequence,
                        o.Quality.String(), o.TakerPays.String(), o.TakerGets.String())};
}

Result<Bundle> NewBundle(const data::OrderBookOffer& b, Flag) {
  const auto& o = b.Offer;
  // An expiration of 0 counts as none, the same as an absent one.
  bool expires = o.Expiration && *o.Expiration != 0;
  return Bundle{Style::kOffer, Sprintf("Offer: %34s %8d %s %25s %62s %62s", textOf(o.Account),
                                       numberOf(o.Sequence), check(expires), o.Ratio().String(),
                                       textOf(o.TakerPays), textOf(o.TakerGets))};
}

Status PrintBundle(const Bundle& bundle, Flag flags) {
  // Held through the write, so whole lines come out one after another. The mutex is not recursive:
  // a write function must not print or set the output itself, or it would deadlock.
  std::lock_guard lock(mu);
  if (!outputSet) {
    output = fdOutput(STDOUT_FILENO);
    outputSet = true;
  }
  // The line is built in full first, so the output gets it in a single call. The reset comes after
  // the line break, so it is the last thing written.
  std::string line;
  if (output.colours) line += startOf(bundle.color);
  line += indentOf(flags);
  line += bundle.text;
  line += "\n";
  if (output.colours) line += kReset;
  return output.write(line);
}

void SetOutputFd(int fd) {
  // The terminal check runs before SetOutput takes the lock.
  SetOutput(fdOutput(fd));
}

void SetOutput(Output out) {
  std::lock_guard lock(mu);
  output = std::move(out);
  // Without this the first print would replace the chosen output with standard output.
  outputSet = true;
}

}  // namespace chain::terminal
