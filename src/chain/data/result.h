#pragma once
// Transaction result codes: a signed 16-bit code per outcome, with its token ("tesSUCCESS"), a
// one-sentence human text and a one-character mark. The codes fall in classes by range: tes success
// (0), tec claimed with the fee taken (100 and up), tef failure (-199 to -100), tel local (-399 to
// -300), tem malformed (-299 to -200), ter retry (-99 to -1).
//
// The table is a constant expression; any thread may read it at any time. A code outside the table
// has the empty token and the empty human text.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace chain::data {

// DO NOT CHANGE: codes are written into metadata (as one byte) and reported by the chain server.
enum TransactionResult : int16_t {
  tesSUCCESS = 0,
  tecCLAIM = 100,
  tecPATH_PARTIAL = 101,
  tecUNFUNDED_ADD = 102,
  tecUNFUNDED_OFFER = 103,
  tecUNFUNDED_PAYMENT = 104,
  tecFAILED_PROCESSING = 105,
  tecDIR_FULL = 121,
  tecINSUF_RESERVE_LINE = 122,
  tecINSUF_RESERVE_OFFER = 123,
  tecNO_DST = 124,
  tecNO_DST_INSUF_TVZ = 125,
  tecNO_LINE_INSUF_RESERVE = 126,
  tecNO_LINE_REDUNDANT = 127,
  tecPATH_DRY = 128,
  tecUNFUNDED = 129,
  tecNO_ALTERNATIVE_KEY = 130,
  tecNO_REGULAR_KEY = 131,
  tecOWNERS = 132,
  tecNO_ISSUER = 133,
  tecNO_AUTH = 134,
  tecNO_LINE = 135,
  tecINSUFF_FEE = 136,
  tecFROZEN = 137,
  tecNO_TARGET = 138,
  tecNO_PERMISSION = 139,
  tecNO_ENTRY = 140,
  tecINSUFFICIENT_RESERVE = 141,
  tecNEED_MASTER_KEY = 142,
  tecDST_TAG_NEEDED = 143,
  tecINTERNAL = 144,
  tecOVERSIZE = 145,
  tecCRYPTOCONDITION_ERROR = 146,
  tecINVARIANT_FAILED = 147,
  tefFAILURE = -199,
  tefALREADY = -198,
  tefBAD_ADD_AUTH = -197,
  tefBAD_AUTH = -196,
  tefBAD_CLAIM_ID = -195,
  tefBAD_GEN_AUTH = -194,
  tefBAD_LEDGER = -193,
  tefCLAIMED = -192,
  tefCREATED = -191,
  tefDST_TAG_NEEDED = -190,
  tefEXCEPTION = -189,
  tefGEN_IN_USE = -188,
  tefINTERNAL = -187,
  tefNO_AUTH_REQUIRED = -186,
  tefPAST_SEQ = -185,
  tefWRONG_PRIOR = -184,
  tefMASTER_DISABLED = -183,
  tefMAX_LEDGER = -182,
  tefBAD_AUTH_MASTER = -178,
  tefINVARIANT_FAILED = -177,
  telLOCAL_ERROR = -399,
  telBAD_DOMAIN = -398,
  telBAD_PATH_COUNT = -397,
  telBAD_PUBLIC_KEY = -396,
  telFAILED_PROCESSING = -395,
  telINSUF_FEE_P = -394,
  telNO_DST_PARTIAL = -393,
  telCAN_NOT_QUEUE = -392,
  telCAN_NOT_QUEUE_BALANCE = -391,
  telCAN_NOT_QUEUE_BLOCKS = -390,
  telCAN_NOT_QUEUE_BLOCKED = -389,
  telCAN_NOT_QUEUE_FEE = -388,
  telCAN_NOT_QUEUE_FULL = -387,
  temMALFORMED = -299,
  temBAD_AMOUNT = -298,
  temBAD_CURRENCY = -297,
  temBAD_EXPIRATION = -296,
  temBAD_FEE = -295,
  temBAD_ISSUER = -294,
  temBAD_LIMIT = -293,
  temBAD_OFFER = -292,
  temBAD_PATH = -291,
  temBAD_PATH_LOOP = -290,
  temBAD_SEND_TVZ_LIMIT = -289,
  temBAD_SEND_TVZ_MAX = -288,
  temBAD_SEND_TVZ_NO_DIRECT = -287,
  temBAD_SEND_TVZ_PARTIAL = -286,
  temBAD_SEND_TVZ_PATHS = -285,
  temBAD_SEQUENCE = -284,
  temBAD_SIGNATURE = -283,
  temBAD_SRC_ACCOUNT = -282,
  temBAD_TRANSFER_RATE = -281,
  temDST_IS_SRC = -280,
  temDST_NEEDED = -279,
  temINVALID = -278,
  temINVALID_FLAG = -277,
  temREDUNDANT = -276,
  temTAVRIN_EMPTY = -275,
  temDISABLED = -274,
  temBAD_TICK_SIZE = -270,
  temUNCERTAIN = -269,
  temUNKNOWN = -268,
  terRETRY = -99,
  terFUNDS_SPENT = -98,
  terINSUF_FEE_B = -97,
  terNO_ACCOUNT = -96,
  terNO_AUTH = -95,
  terNO_LINE = -94,
  terOWNERS = -93,
  terPRE_SEQ = -92,
  terLAST = -91,
  terNO_TAVRIN = -90,
  terQUEUED = -89,
};

struct ResultName {
  TransactionResult code;
  std::string_view Token;
  std::string_view Human;
};

// `resultNames`: the 107 rows, in class order.
extern const std::array<ResultName, 107> resultNames;

// `reverseResults`: the code of a token; nothing for an unknown token.
struct ReverseResultTable {
  std::optional<TransactionResult> operator[](std::string_view token) const;
};
inline constexpr ReverseResultTable reverseResults;

// The row's token, or the empty text.
std::string_view String(TransactionResult result);
// The row's human text, or the empty text.
std::string_view Human(TransactionResult result);
// The code is 0.
constexpr bool Success(TransactionResult result) {
  return result == tesSUCCESS;
}
// The code is terQUEUED.
constexpr bool Queued(TransactionResult result) {
  return result == terQUEUED;
}
// "✓" applied, "½" partly applied, "$" unfunded, "✗" anything else (also codes outside the table).
std::string_view Symbol(TransactionResult result);

}  // namespace chain::data
