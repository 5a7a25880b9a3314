#pragma once
// The orderer of the sync pipeline: fetched ledgers arrive in any order; it files them by number
// and releases them strictly in ascending order, with verification on only when each ledger's
// parent hash is the hash of the ledger released before it.
//
// Placeholders (what the fetcher makes when the chain server does not return a ledger) are never
// released except for ledger 0 on an empty store, which the chain's start state expects: any other
// numbered placeholder is reported for fetching again, so one failed fetch mid-chain heals once the
// real ledger arrives instead of holding the pipeline until a restart. A placeholder for a hash
// selector carries no number of its own and is dropped. A real ledger whose parent hash does not
// match stops releasing with the "block verify error:" line, as before. A ledger whose number has
// already been released (fetched twice, by stream hash and by number) is dropped.
//
// Thread safety: none; the orderer task owns it.

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace syncnode::sync {

// The hash text of a placeholder and the start state's previous hash: 64 characters "0".
extern const std::string kZeroHash;

// The fetcher's stand-ins for a ledger the chain server did not return.
boost::json::object NumberPlaceholder(uint64_t number);
boost::json::object HashPlaceholder(std::string_view hash);
// Whether a ledger object is one of the two placeholders.
bool IsPlaceholder(const boost::json::object& ledger);

class Orderer {
 public:
  // The last released ledger: lastIndex -1 and kZeroHash when nothing is stored.
  Orderer(int64_t lastIndex, std::string lastHash, bool verify);

  struct Released {
    std::vector<boost::json::object> ledgers;  // to save, in ascending order
    std::vector<uint64_t> refetch;             // numbers to fetch again
  };

  // Files one ledger and releases what follows the last released one.
  Released File(boost::json::object ledger);

  int64_t LastIndex() const { return lastIndex_; }
  const std::string& LastHash() const { return lastHash_; }
  size_t Pending() const { return pending_.size(); }

 private:
  void release(Released& out);

  int64_t lastIndex_;
  std::string lastHash_;
  bool verify_;
  std::map<int64_t, boost::json::object> pending_;
};

}  // namespace syncnode::sync
