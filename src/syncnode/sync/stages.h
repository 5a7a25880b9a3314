#pragma once
// The sync pipeline's stages after the orderer: the block saver, the transaction saver and the two
// fan-outs. Each runs as one long-lived task over bounded queues and ends once its input queue is
// closed and empty; an item put on a closed output queue is dropped. Store failures are logged at
// verbosity 1 and never stop a stage: every item goes on to the next queue either way.
//
// Thread safety: one task per stage; the queues and the block store are safe to share.

#include <boost/json/object.hpp>
#include <stop_token>
#include <vector>

#include "common/chan.h"
#include "syncnode/kv/kv.h"

namespace syncnode::sync {

using LedgerQueue = common::Chan<boost::json::object>;
using TxQueue = common::Chan<boost::json::object>;

// For each ledger from `ordered`: InsertBlock under its "ledger_index", then on to `out`.
void SaveBlocks(kv::KvService& kv, LedgerQueue& ordered, LedgerQueue& out);

// For each transaction from `returned`: its "meta" is stored apart with "hash" added, the rest
// without "meta" under its hash, then on to `out`.
void SaveTransactions(kv::KvService& kv, TxQueue& returned, TxQueue& out);

// Hands each item from `in` to every consumer queue in order, waiting on each full queue (until
// `stop` is requested); with no consumer the item is dropped.
void FanOut(common::Chan<boost::json::object>& in,
            const std::vector<common::Chan<boost::json::object>*>& consumers,
            std::stop_token stop = {});

}  // namespace syncnode::sync
