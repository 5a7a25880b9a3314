/*
 * Sends a ping through a RequestManager over a WebSocket provider and a simulated server, checking
 * ids, the frame sent and the closed state.
 */
#include "rpcstack/lib/request_manager.h"

#include <gtest/gtest.h>

#include "chainsim/server.h"
#include "common/chan.h"
#include "rpcstack/provider/ws_provider.h"

namespace rpcstack::lib {
namespace {

using namespace std::chrono_literals;

TEST(RequestManager, MakesRequestsWithTheProvidersLayerAndSendsThem) {
  auto server = chainsim::Server::Start({});
  ASSERT_TRUE(server) << server.error().Message();
  auto provider = std::make_shared<provider::WSProvider>("m1", (*server)->Url());
  provider->Conn().NonVerbose = true;
  provider->Start();
  RequestManager manager(provider);
  EXPECT_TRUE(manager.IsConnected());

  auto req = manager.NewRequest("ping");
  auto filter = manager.NewFilter("subscribe");
  // Requests and filters draw their ids from one sequence, so the order of creation matters.
  EXPECT_EQ(req->ID(), 1u);
  EXPECT_EQ(filter->ID(), 2u);
  EXPECT_TRUE(filter->IsFilter());

  // The callback runs on the provider's read task, so the channel carries the id back to the
  // test's thread.
  common::Chan<uint64_t> ids(4);
  auto cb = [&](std::shared_ptr<rpc::Response> r, std::optional<common::Error>) {
    (void)ids.Put(r->ID());
  };
  manager.Send(req, cb);
  EXPECT_EQ(*ids.TakeFor(60s), 1u);
  // Looked at after the reply, when the server must already have the ping.
  EXPECT_EQ((*server)->Frames().back().data, R"({"command":"ping","id":1})");
  ASSERT_TRUE(manager.Close());
  EXPECT_FALSE(manager.IsConnected());
}

}  // namespace
}  // namespace rpcstack::lib
