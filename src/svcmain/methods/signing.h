#pragma once
// The pieces of the signing and submission methods that need no service: the text-to-bytes rule and
// the memo list of a transaction object (the methods themselves are operations of ServiceContext).
//
// Text-to-bytes: a text of one or more characters that are all hexadecimal digits is decoded two
// digits to a byte (an odd count is the decoder's error, logged at error level); any other text,
// the empty text included, gives its own bytes. So "cafe" is CA FE, "hello" its five letters, and
// "abc" fails.
//
// Thread safety: stateless.

#include <boost/json/value.hpp>
#include <vector>

#include "chain/data/transaction.h"
#include "common/bytes.h"
#include "common/error.h"

namespace svcmain::methods {

// The text-to-bytes rule; anything but a text fails with "only string allowed".
common::Result<common::Bytes> _getBytes(const boost::json::value& value);

// The memos of a "memos" value: not a list fails with "memos data error". A text element that is
// not empty becomes a memo's MemoData; an empty text a memo with three empty fields; an object
// fills MemoType, MemoFormat and MemoData from "type", "format" and "data" (each optional); any
// other element fails with "memos data format error". The first _getBytes error ends the list.
common::Result<std::vector<chain::data::Memo>> _getMemoArray(const boost::json::value& value);

}  // namespace svcmain::methods
