#include "syncnode/sync/request_service.h"

#include <gtest/gtest.h>

#include "chainsim/server.h"
#include "common/chan.h"

namespace syncnode::sync {
namespace {

using namespace std::chrono_literals;

// A channel that never started (or never initialised) closes without an error.
TEST(RequestService, CloseWithoutStart) {
  RequestService never("call");
  EXPECT_TRUE(never.Close());

  RequestService undialled("call");
  core::ParamT p;
  p.Endpoint = "ws://127.0.0.1:1/";
  ASSERT_TRUE(undialled.Init(p));
  EXPECT_TRUE(undialled.Close());
  EXPECT_TRUE(undialled.Close());
}

TEST(RequestService, StartBeforeInitIsAnError) {
  RequestService channel("sync");
  auto started = channel.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "request service \"sync\": Start before Init");
}

// Two channels to one endpoint hold two connections, each with its own id counter; a request
// built before Start goes out after it, with the members its caller set.
TEST(RequestService, ChannelsHaveTheirOwnConnectionsAndIds) {
  auto server = chainsim::Server::Start({});
  ASSERT_TRUE(server) << server.error().Message();
  core::ParamT p;
  p.Endpoint = (*server)->Url();
  RequestService sync("sync"), filter("filter");
  ASSERT_TRUE(sync.Init(p));
  ASSERT_TRUE(filter.Init(p));
  sync.TestOnlyProvider()->Conn().NonVerbose = true;
  filter.TestOnlyProvider()->Conn().NonVerbose = true;

  auto early = sync.NewRequest("ping");
  early->Set("Extra", 5);
  ASSERT_TRUE(sync.Start());
  ASSERT_TRUE(filter.Start());
  ASSERT_TRUE((*server)->WaitOpened(2));
  EXPECT_EQ((*server)->Connections(), 2u);

  common::Chan<std::string> replies(4);
  auto collect = [&](std::shared_ptr<rpcstack::rpc::Response> r, std::optional<common::Error> e) {
    (void)replies.Put(r ? r->String() : e->Message());
  };
  sync.Send(early, collect);
  filter.Send(filter.NewRequest("ping"), collect);
  for (int i = 0; i < 2; ++i) {
    auto r = replies.TakeFor(60s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->find(R"("id":1,)"), std::string::npos) << *r;
  }
  auto frames = (*server)->WaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  std::set<std::string> texts{frames[0].data, frames[1].data};
  EXPECT_EQ(texts, (std::set<std::string>{R"({"command":"ping","extra":5,"id":1})",
                                          R"({"command":"ping","id":1})"}));
  EXPECT_NE(frames[0].conn, frames[1].conn);

  EXPECT_TRUE(sync.Close());
  EXPECT_TRUE(filter.Close());
  // After Close a request completes at once with the provider's closed error.
  sync.Send(sync.NewRequest("ping"), collect);
  EXPECT_EQ(replies.TakeFor(60s).value_or(""), "provider closed");
}

}  // namespace
}  // namespace syncnode::sync
