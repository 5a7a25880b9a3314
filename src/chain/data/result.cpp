/*
 * Holds the table that ties each named result code to its token and a readable sentence, with the
 * lookups that run over it. Code to text goes through Find, a linear scan shared by String and
 * Human; token to code goes through ReverseResultTable, which scans the same rows, so one row
 * serves both directions. A miss is an ordinary outcome, reported as an empty view or nullopt.
 * Symbol stands apart from the table and sorts codes into four marks with a switch. The shared
 * data is constant and the lookups keep no state between calls.
 */
#include "chain/data/result.h"

#include <algorithm>

namespace chain::data {

// The token in each row is spelled as its enumerator, since it is the text that ReverseResultTable
// matches. The length is part of the type: a row added without raising 107 does not compile, while
// a row removed without lowering it leaves a value-initialized row at the end that the scans still
// visit. The order of rows does not affect lookups as long as codes and tokens stay unique.
// Sentences need not be: tecNO_LINE and terNO_LINE share one.
const std::array<ResultName, 107> resultNames{{
    {tesSUCCESS, "tesSUCCESS", "The transaction was applied."},
    {tecCLAIM, "tecCLAIM", "Fee claimed. Sequence used. No action."},
    {tecPATH_PARTIAL, "tecPATH_PARTIAL", "Path could not send full amount."},
    {tecUNFUNDED_ADD, "tecUNFUNDED_ADD", "Insufficient TVZ balance for the addition."},
    {tecUNFUNDED_OFFER, "tecUNFUNDED_OFFER", "Insufficient balance to fund the created offer."},
    {tecUNFUNDED_PAYMENT, "tecUNFUNDED_PAYMENT", "Insufficient TVZ balance to send."},
    {tecFAILED_PROCESSING, "tecFAILED_PROCESSING", "Failed to correctly process the transaction."},
    {tecDIR_FULL, "tecDIR_FULL", "Can not add entry to full directory."},
    {tecINSUF_RESERVE_LINE, "tecINSUF_RESERVE_LINE", "Insufficient reserve to add trust line."},
    {tecINSUF_RESERVE_OFFER, "tecINSUF_RESERVE_OFFER", "Insufficient reserve to create offer."},
    {tecNO_DST, "tecNO_DST", "Destination does not exist. Send TVZ to create it."},
    {tecNO_DST_INSUF_TVZ, "tecNO_DST_INSUF_TVZ",
     "Destination does not exist. Too little TVZ sent to create it."},
    {tecNO_LINE_INSUF_RESERVE, "tecNO_LINE_INSUF_RESERVE",
     "No such line. Too little reserve to create it."},
    {tecNO_LINE_REDUNDANT, "tecNO_LINE_REDUNDANT", "Can't set non-existant line to default."},
    {tecPATH_DRY, "tecPATH_DRY", "Path could not send partial amount."},
    {tecUNFUNDED, "tecUNFUNDED", "One of _ADD, _OFFER, or _SEND. Deprecated."},
    {tecNO_ALTERNATIVE_KEY, "tecNO_ALTERNATIVE_KEY",
     "The operation would remove the last way to sign for the account."},
    {tecNO_REGULAR_KEY, "tecNO_REGULAR_KEY", "Regular key is not set."},
    {tecOWNERS, "tecOWNERS", "The account still owns ledger entries."},
    {tecNO_ISSUER, "tecNO_ISSUER", "Issuer account does not exist."},
    {tecNO_AUTH, "tecNO_AUTH", "Not authorized to hold the issued currency."},
    {tecNO_LINE, "tecNO_LINE", "No such trust line."},
    {tecINSUFF_FEE, "tecINSUFF_FEE", "Insufficient balance to pay the fee."},
    {tecFROZEN, "tecFROZEN", "The asset is frozen."},
    {tecNO_TARGET, "tecNO_TARGET", "The target account does not exist."},
    {tecNO_PERMISSION, "tecNO_PERMISSION", "No permission to perform the requested operation."},
    {tecNO_ENTRY, "tecNO_ENTRY", "No matching ledger entry found."},
    {tecINSUFFICIENT_RESERVE, "tecINSUFFICIENT_RESERVE",
     "Insufficient reserve to complete the requested operation."},
    {tecNEED_MASTER_KEY, "tecNEED_MASTER_KEY", "The operation requires the master key."},
    {tecDST_TAG_NEEDED, "tecDST_TAG_NEEDED", "A destination tag is required."},
    {tecINTERNAL, "tecINTERNAL", "An internal error occurred while applying the transaction."},
    {tecOVERSIZE, "tecOVERSIZE", "Object exceeded serialization limits"},
    {tecCRYPTOCONDITION_ERROR, "tecCRYPTOCONDITION_ERROR",
     "Malformed or unsatisfied crypto-condition."},
    {tecINVARIANT_FAILED, "tecINVARIANT_FAILED",
     "One or more ledger invariants failed; only the fee was taken."},
    {tefFAILURE, "tefFAILURE", "Failed to apply."},
    {tefALREADY, "tefALREADY", "The exact transaction was already in this ledger."},
    {tefBAD_ADD_AUTH, "tefBAD_ADD_AUTH", "Not authorized to add the account."},
    {tefBAD_AUTH, "tefBAD_AUTH",
     "The transaction's signing key is not authorized for the account."},
    {tefBAD_CLAIM_ID, "tefBAD_CLAIM_ID", "Malformed: Bad claim id."},
    {tefBAD_GEN_AUTH, "tefBAD_GEN_AUTH", "Not authorized to claim the generator."},
    {tefBAD_LEDGER, "tefBAD_LEDGER", "The ledger is in an unexpected state."},
    {tefCLAIMED, "tefCLAIMED", "The account has already been claimed."},
    {tefCREATED, "tefCREATED", "The account can not be created: it already exists."},
    {tefDST_TAG_NEEDED, "tefDST_TAG_NEEDED", "A destination tag is required."},
    {tefEXCEPTION, "tefEXCEPTION", "An exception occurred while applying the transaction."},
    {tefGEN_IN_USE, "tefGEN_IN_USE", "The generator is already in use."},
    {tefINTERNAL, "tefINTERNAL", "An internal error occurred."},
    {tefNO_AUTH_REQUIRED, "tefNO_AUTH_REQUIRED", "Authorization is not required for the account."},
    {tefPAST_SEQ, "tefPAST_SEQ", "This sequence number has already past."},
    {tefWRONG_PRIOR, "tefWRONG_PRIOR", "This previous transaction does not match."},
    {tefMASTER_DISABLED, "tefMASTER_DISABLED", "The master key is disabled."},
    {tefMAX_LEDGER, "tefMAX_LEDGER", "The ledger sequence is past the transaction's last ledger."},
    {tefBAD_AUTH_MASTER, "tefBAD_AUTH_MASTER", "The master key is not authorized for the account."},
    {tefINVARIANT_FAILED, "tefINVARIANT_FAILED", "Fee claim violated ledger invariants."},
    {telLOCAL_ERROR, "telLOCAL_ERROR", "Local failure."},
    {telBAD_DOMAIN, "telBAD_DOMAIN", "Domain too long."},
    {telBAD_PATH_COUNT, "telBAD_PATH_COUNT", "Malformed: Too many paths."},
    {telBAD_PUBLIC_KEY, "telBAD_PUBLIC_KEY", "Public key too long."},
    {telFAILED_PROCESSING, "telFAILED_PROCESSING", "Failed to correctly process the transaction."},
    {telINSUF_FEE_P, "telINSUF_FEE_P", "Fee insufficient."},
    {telNO_DST_PARTIAL, "telNO_DST_PARTIAL", "Partial payment to create account not allowed."},
    {telCAN_NOT_QUEUE, "telCAN_NOT_QUEUE", "Can not queue at this time."},
    {telCAN_NOT_QUEUE_BALANCE, "telCAN_NOT_QUEUE_BALANCE",
     "Can not queue: the balance can not cover the queued transactions."},
    {telCAN_NOT_QUEUE_BLOCKS, "telCAN_NOT_QUEUE_BLOCKS",
     "Can not queue: it would block later queued transactions."},
    {telCAN_NOT_QUEUE_BLOCKED, "telCAN_NOT_QUEUE_BLOCKED",
     "Can not queue: blocked by an earlier queued transaction."},
    {telCAN_NOT_QUEUE_FEE, "telCAN_NOT_QUEUE_FEE",
     "Can not queue: the fee is too low to replace the queued transaction."},
    {telCAN_NOT_QUEUE_FULL, "telCAN_NOT_QUEUE_FULL", "Can not queue: the queue is full."},
    {temMALFORMED, "temMALFORMED", "Malformed transaction."},
    {temBAD_AMOUNT, "temBAD_AMOUNT", "Malformed: Bad amount."},
    {temBAD_CURRENCY, "temBAD_CURRENCY", "Malformed: Bad currency."},
    {temBAD_EXPIRATION, "temBAD_EXPIRATION", "Malformed: Bad expiration."},
    {temBAD_FEE, "temBAD_FEE", "Invalid fee, negative or not TVZ."},
    {temBAD_ISSUER, "temBAD_ISSUER", "Malformed: Bad issuer."},
    {temBAD_LIMIT, "temBAD_LIMIT", "Limits must be non-negative."},
    {temBAD_OFFER, "temBAD_OFFER", "Malformed: Bad offer."},
    {temBAD_PATH, "temBAD_PATH", "Malformed: Bad path."},
    {temBAD_PATH_LOOP, "temBAD_PATH_LOOP", "Malformed: Loop in path."},
    {temBAD_SEND_TVZ_LIMIT, "temBAD_SEND_TVZ_LIMIT",
     "Malformed: Limit quality is not allowed for TVZ to TVZ."},
    {temBAD_SEND_TVZ_MAX, "temBAD_SEND_TVZ_MAX",
     "Malformed: Send max is not allowed for TVZ to TVZ."},
    {temBAD_SEND_TVZ_NO_DIRECT, "temBAD_SEND_TVZ_NO_DIRECT",
     "Malformed: No Tavrin direct is not allowed for TVZ to TVZ."},
    {temBAD_SEND_TVZ_PARTIAL, "temBAD_SEND_TVZ_PARTIAL",
     "Malformed: Partial payment is not allowed for TVZ to TVZ."},
    {temBAD_SEND_TVZ_PATHS, "temBAD_SEND_TVZ_PATHS",
     "Malformed: Paths are not allowed for TVZ to TVZ."},
    {temBAD_SEQUENCE, "temBAD_SEQUENCE", "Malformed: Sequence is not in the past."},
    {temBAD_SIGNATURE, "temBAD_SIGNATURE", "Malformed: Bad signature."},
    {temBAD_SRC_ACCOUNT, "temBAD_SRC_ACCOUNT", "Malformed: Bad source account."},
    {temBAD_TRANSFER_RATE, "temBAD_TRANSFER_RATE", "Malformed: Transfer rate must be >= 1.0"},
    {temDST_IS_SRC, "temDST_IS_SRC", "Destination may not be source."},
    {temDST_NEEDED, "temDST_NEEDED", "Destination not specified."},
    {temINVALID, "temINVALID", "The transaction is ill-formed."},
    {temINVALID_FLAG, "temINVALID_FLAG", "The transaction has an invalid flag."},
    {temREDUNDANT, "temREDUNDANT", "Sends the same currency to self."},
    {temTAVRIN_EMPTY, "temTAVRIN_EMPTY", "PathSet with no paths."},
    {temDISABLED, "temDISABLED", "The transaction requires logic that is currently disabled."},
    {temBAD_TICK_SIZE, "temBAD_TICK_SIZE", "Malformed: Tick size out of range."},
    {temUNCERTAIN, "temUNCERTAIN", "In process of determining result. Never returned."},
    {temUNKNOWN, "temUNKNOWN", "The transaction requires logic that is not implemented yet."},
    {terRETRY, "terRETRY", "Retry transaction."},
    {terFUNDS_SPENT, "terFUNDS_SPENT", "Can not claim the funds: they were already spent."},
    {terINSUF_FEE_B, "terINSUF_FEE_B", "Account balance can not pay the fee."},
    {terNO_ACCOUNT, "terNO_ACCOUNT", "The source account does not exist."},
    {terNO_AUTH, "terNO_AUTH", "Not authorized to hold the issued currency."},
    {terNO_LINE, "terNO_LINE", "No such trust line."},
    {terOWNERS, "terOWNERS", "The account still owns ledger entries."},
    {terPRE_SEQ, "terPRE_SEQ", "Missing or inapplicable prior transaction."},
    {terLAST, "terLAST", "Process last."},
    {terNO_TAVRIN, "terNO_TAVRIN", "Path does not permit purling."},
    {terQUEUED, "terQUEUED", "Held until escalated fee drops."},
}};

namespace {

// Stops at the first row with an equal code, so a code without a name costs a pass over all 107
// rows. The pointer leads into the constant table, so callers do not own it. Codes without a row
// do occur, for example when the test filler casts a random byte to a result, so callers check for
// null before they read a field.
const ResultName* Find(TransactionResult result) {
  auto it = std::find_if(resultNames.begin(), resultNames.end(),
                         [&](const ResultName& r) { return r.code == result; });
  // The end iterator must not be dereferenced, so a miss becomes null here. On a hit, `&*it` gives
  // a plain pointer whatever iterator type the library uses.
  return it == resultNames.end() ? nullptr : &*it;
}

}  // namespace

// Compares tokens exactly, so case and stray spaces count: "tecPATH_DRY" gives its code, while
// "tecpath_dry" and the sentence "Path could not send partial amount." both give nullopt. The
// optional keeps an unknown token apart from every real code; a bare TransactionResult would need
// one value set aside for that.
std::optional<TransactionResult> ReverseResultTable::operator[](std::string_view token) const {
  auto it = std::find_if(resultNames.begin(), resultNames.end(),
                         [&](const ResultName& r) { return r.Token == token; });
  // Has to come before `it->code` is read, which on an unknown token would reach past the table.
  if (it == resultNames.end()) return std::nullopt;
  return it->code;
}

// Gives the token of a named code and an empty view for any other number. The formatter for
// results passes this name on for %v, %s and %q, so a code without a row has no name to show
// there, while %d, %x and %X still print its number.
std::string_view String(TransactionResult result) {
  const ResultName* row = Find(result);
  // The fallback is written as a view so that the caller can test for empty and never meets a null
  // row.
  return row ? row->Token : std::string_view{};
}

// Finds the sentence with the same scan as String. It is for display only: tecFAILED_PROCESSING
// and telFAILED_PROCESSING have the same sentence, so it cannot be turned back into a code. It is
// empty for a code without a row, so a message that must identify the result needs the number too.
std::string_view Human(TransactionResult result) {
  const ResultName* row = Find(result);
  return row ? row->Human : std::string_view{};
}

// Chooses by listed code and not by prefix: tecCLAIM gives the check mark, tecPATH_DRY the half,
// tecUNFUNDED the dollar sign and tecDIR_FULL the cross, though all four begin with tec. The table
// is not consulted, so a code without a row gets a mark too and the result is never empty. Apart
// from the dollar sign the marks are not ASCII, so their size in bytes is not their width on
// screen.
std::string_view Symbol(TransactionResult result) {
  switch (result) {
    case tesSUCCESS:
    // Shares the check mark with tesSUCCESS although its sentence says that no action was taken,
    // so the mark alone does not tell the two apart.
    case tecCLAIM:
      return "✓";
    case tecPATH_PARTIAL:
    // Both codes are about a path that could not deliver: the first falls short of the full
    // amount, this one of even a partial amount.
    case tecPATH_DRY:
      return "½";
    case tecUNFUNDED_ADD:
    case tecUNFUNDED_OFFER:
    case tecUNFUNDED_PAYMENT:
    case tecUNFUNDED:
      return "$";
    // Takes the remaining tec codes, all tef, tel, tem and ter codes and numbers without a name. A
    // code added to resultNames lands here until it gets a case above. The cross does not always
    // mean a final failure: terQUEUED gets it too, though its sentence says the transaction is
    // held.
    default:
      return "✗";
  }
}

}  // namespace chain::data
