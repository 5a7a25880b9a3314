/*
 * These tests pin down what callers of the message layer can observe: how ids are dealt out, the
 * exact text of requests and responses, and which response each kind of server message becomes.
 * Each test builds its own factory or fills a response record by hand, so the expected ids can be
 * worked out from the calls in that test alone. Texts are compared as whole strings, so a change
 * in member order, escaping or number format fails here even if the JSON still means the same.
 */
#include "rpcstack/rpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"

namespace rpcstack::rpc {
namespace {

// Filters and requests draw from one counter, so the filter made between two requests takes 2 and
// the next request gets 3. Counting starts at 1 because a response uses id 0 for stream messages
// and unreadable ones.
TEST(JSONRPC, IdsCountFromOneAcrossRequestsAndFilters) {
  JSONRPC rpc;
  EXPECT_EQ(rpc.Name(), "jsonrpc");
  auto first = rpc.NewRequest("ledger_closed");
  auto filter = rpc.NewFilter("subscribe");
  auto third = rpc.NewRequest("tx");
  EXPECT_EQ(first->ID(), 1u);
  EXPECT_EQ(filter->ID(), 2u);
  EXPECT_EQ(third->ID(), 3u);
  EXPECT_FALSE(first->IsFilter());
  EXPECT_TRUE(filter->IsFilter());
  EXPECT_EQ(JSONRPC().NewRequest("x")->ID(), 1u);  // each factory counts for itself
}

TEST(JSONRPC, ConcurrentMakersGetDistinctIds) {
  JSONRPC rpc;
  constexpr int kThreads = 4, kEach = 500;
  // All inner vectors exist before a thread starts, and each thread appends only to its own, so
  // the factory is the one object the threads contend for.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  {
    // The closing brace of this block joins the threads, since a jthread joins when destroyed.
    // Without it the ids would be gathered while still being written.
    std::vector<std::jthread> makers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      makers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) ids[t].push_back(rpc.NewRequest("ping")->ID());
      });
    }
  }
  std::vector<uint64_t> all;
  for (const auto& some : ids) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  // Once sorted, 2000 ids must read 1, 2, ... 2000. A duplicate or a skipped number would shift a
  // value away from its index plus one.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

TEST(Request, TextIsCompactWithMembersInKeyOrder) {
  JSONRPC rpc;
  // The two dropped requests use up ids 1 and 2, which is why the filter's text shows 3.
  rpc.NewRequest("a");
  rpc.NewRequest("b");
  auto sub = rpc.NewFilter("subscribe");
  sub->Set("Streams", boost::json::array{"ledger"});
  EXPECT_EQ(sub->String(), R"({"command":"subscribe","id":3,"streams":["ledger"]})");

  JSONRPC other;
  for (int i = 0; i < 6; ++i) other.NewRequest("skip");
  EXPECT_EQ(other.NewRequest("ledger_closed")->String(), R"({"command":"ledger_closed","id":7})");

  auto ledger = other.NewRequest("ledger");
  ledger->Set("ledger_index", 5.0);  // a float from a reader is written as the integer it holds
  ledger->Set("transactions", true);
  ledger->Set("ledger_hash", "<&>");
  EXPECT_EQ(ledger->String(),
            R"({"command":"ledger","id":8,"ledger_hash":"\u003c\u0026\u003e","ledger_index":5,)"
            R"("transactions":true})");
}

TEST(Request, SetLowerCasesKeysAndNeverChangesTheId) {
  JSONRPC rpc;
  for (int i = 0; i < 4; ++i) rpc.NewRequest("skip");
  auto req = rpc.NewRequest("account_info");
  // Four skipped requests make this one number 5. The key is lowered before it is compared with
  // "id", so both spellings must be ignored.
  req->Set("ID", 5.0);
  req->Set("id", "x");
  EXPECT_EQ(req->ID(), 5u);
  EXPECT_EQ(req->Get("id"), boost::json::value(uint64_t{5}));

  req->Set("Streams", boost::json::array{"ledger"});
  ASSERT_TRUE(req->Get("STREAMS"));
  EXPECT_EQ(*req->Get("STREAMS"), (boost::json::array{"ledger"}));
  req->Set("streams", "replaced");
  EXPECT_EQ(*req->Get("Streams"), boost::json::value("replaced"));
  EXPECT_FALSE(req->Get("missing"));
  EXPECT_EQ(*req->Get("command"), boost::json::value("account_info"));

  // Both ends of the upper-case range are lowered.
  req->Set("AZ", 1);
  EXPECT_EQ(req->Get("az"), boost::json::value(1));
  EXPECT_EQ(req->Get("Az"), boost::json::value(1));
}

TEST(Request, ParameterObjectsAreCopiedInOrderButNotOverTheId) {
  JSONRPC rpc;
  // Traced in order: strict becomes true, then false; the id 99 is dropped; the command given to
  // NewRequest is replaced by "account_lines".
  const boost::json::object params[] = {
      {{"Account", "rA"}, {"strict", true}},
      {{"strict", false}, {"id", 99.0}, {"command", "account_lines"}},
  };
  auto req = rpc.NewRequest("account_info", params);
  // "Account" comes first because upper-case letters sort before lower-case ones in byte order.
  EXPECT_EQ(req->String(), R"({"Account":"rA","command":"account_lines","id":1,"strict":false})");
  // Keys of parameter objects keep their case; Get looks up the lower-cased key only.
  EXPECT_FALSE(req->Get("Account"));
}

TEST(Request, UnencodableMemberGivesAnEmptyText) {
  JSONRPC rpc;
  auto req = rpc.NewRequest("x");
  // Set accepts the NaN; the failure shows only when the text is made.
  req->Set("bad", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(req->String(), "");
}

TEST(Filter, StopFilterMakesAPlainRequest) {
  JSONRPC rpc;
  std::shared_ptr<Filter> filter = rpc.NewFilter("subscribe");
  // Both pointers share one object, so stopping the filter through one must show through the
  // other. The text keeps its id and command.
  std::shared_ptr<Request> asRequest = filter;
  EXPECT_TRUE(asRequest->IsFilter());
  filter->StopFilter();
  EXPECT_FALSE(asRequest->IsFilter());
  EXPECT_EQ(asRequest->String(), R"({"command":"subscribe","id":1})");
}

// Messages from the server and the response each stands for.
struct ResponseCase {
  const char* name;
  std::string message;
  // 0 is expected for stream messages and unreadable ones alike; the status, "success" or "error",
  // tells them apart.
  uint64_t id;
  std::string status;
  std::string type;
  std::optional<std::string> result;  // compact JSON of the result; nothing for none
};

TEST(Response, EachKindOfMessage) {
  // With an id, status "success" yields the result member, while another status, even "x", yields
  // the whole message. A fractional id is cut, 4.7 to 4. The largest id is 2^64 - 2048, the
  // greatest double below 2^64; 2^64 itself is refused. A refused message loses even a good id:
  // the row without a status expects 0, not 4.
  const ResponseCase cases[] = {
      {"reply", R"({"id":4,"status":"success","type":"response","result":{"ledger_index":5}})", 4,
       "success", "response", R"({"ledger_index":5})"},
      {"error reply keeps the whole message",
       R"({"id":4,"status":"error","type":"response","error":"lgrNotFound","error_code":21,)"
       R"("error_message":"ledgerNotFound"})",
       4, "error", "response",
       R"({"error":"lgrNotFound","error_code":21,"error_message":"ledgerNotFound","id":4,)"
       R"("status":"error","type":"response"})"},
      {"stream message", R"({"type":"ledgerClosed","ledger_index":5})", 0, "success", "response",
       R"({"ledger_index":5,"type":"ledgerClosed"})"},
      {"null id is a stream message", R"({"id":null,"x":1})", 0, "success", "response",
       R"({"id":null,"x":1})"},
      {"fractional id", R"({"id":4.7,"status":"success","type":"response","result":{}})", 4,
       "success", "response", "{}"},
      {"largest id", R"({"id":18446744073709549568,"status":"x","type":"y"})",
       // a float is written with its shortest digits
       18446744073709549568u, "x", "y", R"({"id":18446744073709550000,"status":"x","type":"y"})"},
      {"not JSON", "not json", 0, "error", "response", std::nullopt},
      {"not an object", "[1,2]", 0, "error", "response", std::nullopt},
      {"empty", "", 0, "error", "response", std::nullopt},
      {"text id", R"({"id":"4","status":"success","type":"response","result":{}})", 0, "error",
       "response", std::nullopt},
      {"negative id", R"({"id":-1,"status":"success","type":"response","result":{}})", 0, "error",
       "response", std::nullopt},
      {"id of 2^64", R"({"id":18446744073709551616,"status":"success","type":"response"})", 0,
       "error", "response", std::nullopt},
      {"no status", R"({"id":4,"type":"response","result":{}})", 0, "error", "response",
       std::nullopt},
      {"numeric type", R"({"id":4,"status":"success","type":1,"result":{}})", 0, "error",
       "response", std::nullopt},
      {"success without a result object",
       R"({"id":4,"status":"success","type":"response",)"
       R"("result":[1]})",
       0, "error", "response", std::nullopt},
  };
  JSONRPC rpc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rpc.NewResponse(c.message);
    EXPECT_EQ(r->ID(), c.id);
    EXPECT_EQ(r->Get("id"), boost::json::value(c.id));
    EXPECT_EQ(r->Get("Status"), boost::json::value(c.status));
    EXPECT_EQ(r->Get("TYPE"), boost::json::value(c.type));
    auto result = r->Get("result");
    if (c.result) {
      ASSERT_TRUE(result);
      // Marshal sorts the members, so the order in which the server sent them does not matter.
      EXPECT_EQ(common::json::Marshal(*result).value(), *c.result);
    } else {
      EXPECT_FALSE(result);
    }
    // An "error" member in a server's message does not set the response's error; it is found
    // inside the result.
    EXPECT_FALSE(r->Error());
    EXPECT_FALSE(r->Get("error"));
    EXPECT_FALSE(r->Get("other"));
  }
}

TEST(Response, NumbersOfMessagesAreFloats) {
  JSONRPC rpc;
  auto r = rpc.NewResponse(R"({"type":"ledgerClosed","ledger_index":5,"fee_base":10})");
  auto result = r->Get("result");
  ASSERT_TRUE(result);
  // Even 5, written without a fraction, is held as a double, so code reading a result must not ask
  // for an integer kind.
  EXPECT_TRUE(result->as_object().at("ledger_index").is_double());
}

TEST(Response, TextOfTheRecord) {
  JSONRPC rpc;
  EXPECT_EQ(rpc.NewResponse(R"({"id":4,"status":"success","type":"response","result":{"b":1,)"
                            R"("a":"<"}})")
                ->String(),
            R"({"id":4,"result":{"a":"\u003c","b":1},"status":"success","type":"response"})");
  // A missing result is written as null in the text, although Get returns nothing for it.
  EXPECT_EQ(rpc.NewResponse("nonsense")->String(),
            R"({"id":0,"result":null,"status":"error","type":"response"})");

  JSONRPCResponse withError;
  withError.Identifier = 9;
  withError.Status = "error";
  withError.Type = "response";
  withError.Err = JSONRPCError{-32601, "no such \"method\""};
  // The error comes after the type, outside the key order the other members follow.
  EXPECT_EQ(withError.String(), R"({"id":9,"result":null,"status":"error","type":"response",)"
                                R"("error":{"code":-32601,"message":"no such \"method\""}})");
}

TEST(Response, ErrorOnlyWithANonZeroCode) {
  JSONRPCResponse r;
  EXPECT_FALSE(r.Error());
  r.Err = JSONRPCError{0, "ignored"};
  EXPECT_FALSE(r.Error());
  // Get shows an error that is set even when its code is 0, whereas Error treats that code as no
  // error.
  EXPECT_EQ(r.Get("error"), (boost::json::value{{"code", 0}, {"message", "ignored"}}));
  r.Err = JSONRPCError{-32601, "no such method"};
  ASSERT_TRUE(r.Error());
  EXPECT_EQ(r.Error()->Message(), "no such method");
  r.Err = JSONRPCError{7, "broken"};
  ASSERT_TRUE(r.Error());
  EXPECT_EQ(r.Error()->Message(), "broken");
  EXPECT_EQ(r.Get("Error"), (boost::json::value{{"code", 7}, {"message", "broken"}}));
}

// A response's text read again gives the same response: a stream message's record comes back
// as a reply with id 0 whose result is the message.
TEST(Response, TextReadsBackToTheSameResponse) {
  JSONRPC rpc;
  // The stream message has no id at first, but its record's text carries id 0 and status
  // "success", so the second reading takes the result member instead of wrapping the message
  // again. The numbers 80000000 and 0.5 must survive being written from doubles.
  const char* messages[] = {
      R"({"id":12,"status":"success","type":"response","result":{"ledger":{"transactions":["A","B"]},"validated":true}})",
      R"({"type":"ledgerClosed","ledger_index":80000000,"fee_ref":0.5})",
  };
  for (const char* message : messages) {
    auto once = rpc.NewResponse(message);
    auto again = rpc.NewResponse(once->String());
    EXPECT_EQ(again->ID(), once->ID()) << message;
    EXPECT_EQ(again->String(), once->String());
  }
}

}  // namespace
}  // namespace rpcstack::rpc
