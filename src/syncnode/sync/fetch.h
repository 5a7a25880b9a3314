#pragma once
// One poll of the poller and one selector of the fetcher: the steps of the two tasks, each run in
// a loop by the sync service.
//
// Thread safety: CheckBlock belongs to the poller task, FindAndGetBlock to the fetcher task; the
// queues, the state and the source are shared safely.

#include <atomic>
#include <cstdint>

#include "common/chan.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sync/source.h"
#include "syncnode/sync/stages.h"

namespace syncnode::sync {

// Seconds the poller pauses between polls while in step.
inline constexpr int64_t kInStepPause = 32;
// A lag above this many ledgers counts as catching up.
inline constexpr int64_t kMaxLag = 5;

// One poll: asks for the latest closed ledger L, raises HighestBlock, sets Syncing and the pause
// from the signed lag L - counter, and queues every number from counter up to L - 1 (counter ends
// at L). An error from the source ends the poll with nothing changed.
common::Status CheckBlock(ChainSource& source, kv::SyncState& state, uint64_t& counter,
                          common::Chan<Selector>& blocks, std::atomic<int64_t>& checkDuration);

// Fetches one selector unless the store has it: the ledger, then each of its transactions in list
// order (each put on `returnedTxs` with the ledger's "ledger_hash" before the ledger goes on
// `returnedBlocks`). A ledger the source does not return becomes its placeholder; a transaction
// it answers without success is logged and left out, but one whose request got no reply at all
// turns the ledger into its placeholder too, to be fetched again whole. Each transaction queued is
// added to `tracker`.
void FindAndGetBlock(kv::KvService& kv, ChainSource& source, const Selector& s,
                     TxQueue& returnedTxs, LedgerQueue& returnedBlocks,
                     TxTracker* tracker = nullptr);

}  // namespace syncnode::sync
