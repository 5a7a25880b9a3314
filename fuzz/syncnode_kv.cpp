// The token store's DataInfo record read from its binary wire form, as GetDataInfo reads a stored
// value. Property: a record that decodes encodes to bytes that decode to the same record, and
// those bytes encode again unchanged (unknown fields included).

#include "fuzz/fuzz.h"
#include "message.pb.h"

namespace {

std::vector<common::Bytes> Seeds() {
  std::vector<common::Bytes> seeds;
  auto add = [&](const DataInfo& info) {
    std::string wire = info.SerializeAsString();
    seeds.emplace_back(wire.begin(), wire.end());
  };
  DataInfo info;
  add(info);
  info.set_txhash(std::string(64, 'A'));
  info.set_invoiceid("INV-1");
  info.set_datahash(std::string(64, 'B'));
  info.set_owner("rOwner");
  add(info);
  auto* permission = info.add_permissions();
  permission->set_type("read");
  permission->add_items("rReader");
  permission->add_items("rOther");
  add(info);
  return seeds;
}

void Run(fuzz::Input in) {
  DataInfo info;
  if (!info.ParseFromArray(in.data(), static_cast<int>(in.size()))) return;
  std::string wire;
  FUZZ_CHECK(info.SerializeToString(&wire), "a decoded record does not encode");
  DataInfo again;
  FUZZ_CHECK(again.ParseFromString(wire), "an encoded record does not decode");
  FUZZ_CHECK(again.SerializeAsString() == wire, "a second round trip changed %zu bytes",
             wire.size());
  FUZZ_CHECK(again.owner() == info.owner() && again.invoiceid() == info.invoiceid() &&
                 again.permissions_size() == info.permissions_size(),
             "a round trip changed the record");
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
