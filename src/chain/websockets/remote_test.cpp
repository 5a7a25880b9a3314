/*
 * Runs a Remote against a chain simulator on a local port and checks both directions: the exact
 * text of the requests, and the records, errors, log lines and queue states that replies and
 * pushes turn into. The fixture starts the simulator and connect() opens a Remote to it. A test
 * then scripts answers with Handle, holds back replies with a Fault or sends raw text with
 * SendAll, and reads the requests back through Frames or WaitFrames. Calls whose reply is held
 * back run under std::async, because every command method blocks until its command completes. Two
 * orderings matter throughout: frames are counted before a call so the new ones can be told apart,
 * and a later command's reply shows that messages sent before it have been handled.
 */
#include "chain/websockets/remote.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "chain/data/codec.h"
#include "chain/data/json.h"
#include "chain/data/sign.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/bytes.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chain::websockets {
namespace {

using namespace std::chrono_literals;
using chainsim::CommandError;
using chainsim::Fault;
using chainsim::Outcome;
using chainsim::RequestContext;

// The outcome of a call without its value.
template <typename R>
common::Status status(const R& r) {
  // Dropping the value lets calls with different result types share one
  // std::function<common::Status()> column in the case tables. The error is passed on whole, so
  // its message can still be compared.
  if (r) return common::Ok();
  return common::Fail(r.error());
}

// Repeats one byte over the whole address: equal fills give equal accounts and different fills
// different ones. Tests rely on this to name the same account again, as with 0x11, the sender in
// payment().
data::Account accountOf(uint8_t fill) {
  data::Account a;
  a.bytes.fill(fill);
  return a;
}

// A payment that encodes (unsigned): every required field set.
data::Payment payment(uint32_t sequence) {
  // The sequence goes into both Sequence and Amount, so payments made with different sequences
  // also encode differently. The batch test needs that to recognise its second payment by its
  // blob.
  data::Payment p;
  p.Account = accountOf(0x11);
  p.Destination = accountOf(0x22);
  p.Sequence = sequence;
  // The results of NewNativeValue are dereferenced unchecked here and below; the small constant
  // amounts used in these tests are expected to convert.
  p.Fee = *data::NewNativeValue(10);
  data::Amount amount;
  // payment(4), for example, pays 1004 and carries sequence 4.
  amount.value = *data::NewNativeValue(1000 + sequence);
  p.Amount = amount;
  return p;
}

// A simulator on a free port and a Remote connected to it.
class RemoteTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use sim_ without
  // checking it. The default scenario starts with ledger 3 as its newest, which several expected
  // values below build on.
  void SetUp() override {
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  // Fails softly and returns null, because GoogleTest's ASSERT macros work only in functions that
  // return void. Each caller therefore has to check the pointer before using it.
  std::unique_ptr<Remote> connect(RemoteOptions options = {}) {
    auto remote = Remote::NewRemote(sim_->server().Url(), options);
    EXPECT_TRUE(remote) << remote.error().Message();
    return remote ? std::move(*remote) : nullptr;
  }

  // The simulator holds its answers to ledger_closed from now on.
  void withholdLedgerClosed() {
    // One Fault is spent on one matching request: answerWithheld has its first ledger_closed
    // withheld here, and its second one is answered normally. The withheld request is still
    // recorded as a frame, which is how its id is found.
    Fault withhold;
    withhold.action = Fault::Action::kWithhold;
    withhold.command = "ledger_closed";
    sim_->server().AddFault(withhold);
  }

  // A ledger_closed whose reply the simulator withholds, waiting on a task of its own, with the id
  // of its request, for the test to answer by hand. The id is 0 when the request was not seen.
  struct Withheld {
    // The type is taken from GetLedgerClosed itself, so it follows any change of that signature. A
    // future made by std::async waits in its destructor for the call to return, so the command has
    // to be answered or the line ended before this one is dropped.
    std::future<decltype(std::declval<Remote&>().GetLedgerClosed())> reply;
    uint64_t id = 0;
  };
  // Arms the Fault, starts the command on another thread and reads the id from the request on the
  // wire. The record that holds the id is out of reach, since GetLedgerClosed hands it over only
  // once the command has completed.
  Withheld withheldLedgerClosed(Remote& remote) {
    withholdLedgerClosed();
    // Taken before the command starts, so its request is the frame that brings the count to before
    // + 1. With 2 frames already received, WaitFrames(3) waits for the third and frames.back() is
    // that request.
    size_t before = sent().size();
    Withheld w;
    w.reply = std::async(std::launch::async, [&remote] { return remote.GetLedgerClosed(); });
    auto frames = sim_->server().WaitFrames(before + 1);
    EXPECT_EQ(frames.size(), before + 1);
    // The count is tested again because EXPECT_EQ does not leave the function. Without this
    // return, frames.back() could be an older request, or the list could be empty.
    if (frames.size() != before + 1) return w;
    auto request = common::json::Parse(frames.back().data);
    EXPECT_TRUE(request) << frames.back().data;
    // An id that does not read as an unsigned number becomes 0, the value callers treat as "not
    // seen".
    if (request) w.id = common::json::ToUint64(request->as_object().at("id")).value_or(0);
    return w;
  }

  // The message that the test builds from a withheld ledger_closed's id, sent as the server's
  // answer; returns what the command got once the line was closed.
  std::string answerWithheld(const std::function<std::string(uint64_t id)>& message) {
    // Each call uses a connection of its own, because the Remote is closed at the end to find out
    // whether the command was still waiting.
    auto remote = connect();
    EXPECT_TRUE(remote);
    if (!remote) return "no line";
    auto [waiting, id] = withheldLedgerClosed(*remote);
    EXPECT_NE(id, 0u);
    if (id == 0) return "request not seen";
    // SendAll writes to every open connection; here that is the one Remote.
    sim_->server().SendAll(common::net::MessageType::kText, message(id));
    // Messages are routed in arrival order: once this reply is in, the one above was handled.
    auto later = remote->GetLedgerClosed();
    // This second ledger_closed is not withheld, since the Fault was spent on the first. Its
    // success also shows that the odd message before it did not bring down the line.
    EXPECT_TRUE(later) << later.error().Message();
    // A command still waiting now would only learn of the line's end.
    remote->Close();
    // Three outcomes are told apart: "answered" when the message completed the command, a decoding
    // or server error when it failed it, and "Client Error -1 Connection Closed" when it was not
    // matched and Close failed the command.
    auto r = waiting.get();
    return r ? std::string("answered") : r.error().Message();
  }

  // The text frames the simulator has received so far.
  std::vector<std::string> sent() const {
    // A snapshot, taken without waiting. It is complete for any command whose reply has arrived,
    // since the simulator had to receive the request to answer it; for a command still under way
    // use WaitFrames.
    std::vector<std::string> out;
    for (const auto& f : sim_->server().Frames()) out.push_back(f.data);
    return out;
  }

  // A fixture member, so it outlives the Remotes and case tables, which are locals of the test
  // bodies. Handlers stored in it must not be called after the locals they refer to are gone.
  std::unique_ptr<chainsim::Simulator> sim_;
};

TEST_F(RemoteTest, LedgerSelectorsGoOutAsTheirKind) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto account = accountOf(0x11);
  std::string hash(64, 'a');
  // The answer is the same for every selector, because only the request's text is under test. The
  // 5 is read back below to show that the reply reached the command's record.
  sim_->server().Handle("account_info", [](const RequestContext&) -> Outcome {
    return boost::json::object{{"ledger_index", 5}};
  });
  struct Case {
    std::string selector;
    std::string members;  // after "account"; "" when nothing may be sent
    std::string error;
  };
  // A text that reads as a decimal number goes out as a numeric ledger_index, sign included: "+7"
  // becomes 7. Other texts made only of hexadecimal digits go out as ledger_hash alone, and so
  // does "010", whose leading zero keeps it from counting as a number. Names go out as a string
  // ledger_index. An empty text is refused, and so is 99999999999999999999, which is beyond 64
  // bits.
  const Case cases[] = {
      {"12", R"("ledger_index":12,"ledger_hash":"")", ""},
      {"+7", R"("ledger_index":7,"ledger_hash":"")", ""},
      {"-3", R"("ledger_index":-3,"ledger_hash":"")", ""},
      {"0", R"("ledger_index":0,"ledger_hash":"")", ""},
      {"validated", R"("ledger_index":"validated","ledger_hash":"")", ""},
      {hash, R"("ledger_hash":")" + hash + R"(")", ""},
      {"010", R"("ledger_hash":"010")", ""},
      {"", "", "parsing \"\": invalid syntax"},
      {"99999999999999999999", "", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // The count separates the two outcomes: a refused selector must leave it unchanged, an
    // accepted one must raise it by exactly one.
    size_t before = sent().size();
    auto command = remote->GetAccountInfo(account, c.selector);
    if (!c.error.empty()) {
      ASSERT_FALSE(command) << c.selector;
      // The message quotes the selector as given, so a caller can see which text did not convert.
      EXPECT_EQ(command.error().Message(), c.error);
      EXPECT_EQ(sent().size(), before) << c.selector;
      continue;
    }
    ASSERT_TRUE(command) << c.selector << ": " << command.error().Message();
    EXPECT_EQ((*command)->Result.LedgerSequence, 5u);
    auto frames = sent();
    ASSERT_EQ(frames.size(), before + 1);
    // Compared as text, not as parsed JSON, so the order of the members and the empty ledger_hash
    // count too. The id comes from the returned record, which is the one the request was built
    // from.
    EXPECT_EQ(frames.back(),
              common::Sprintf(R"({"id":%d,"command":"account_info","account":"%s",%s})",
                              (*command)->Id, account.String(), c.members))
        << c.selector;
  }
}

TEST_F(RemoteTest, CommandsGoOutWithTheirMembersInOrder) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto account = accountOf(0x33);
  // Declared for its fill of one repeated byte, which gives a hash that is easy to recognise in
  // hexadecimal.
  data::Hash256 txHash;
  txHash.bytes.fill(0xAB);
  // Answers that read back: the text of each reply is beside the point here.
  sim_->server().Handle("account_lines", [](const RequestContext&) -> Outcome {
    // An empty list is enough for the relation command to decode without error; without this
    // answer the simulator would look up an account it was not told about.
    return boost::json::object{{"lines", boost::json::array{}}};
  });
  sim_->server().Handle("submit", [](const RequestContext&) -> Outcome {
    return boost::json::object{{"engine_result", "tesSUCCESS"}, {"engine_result_code", 0}};
  });

  struct Case {
    std::string name;
    std::function<common::Status()> call;
    std::string wire;  // %d is the command's id
  };
  // Each wire text is the whole frame. The relation carries an empty "type" even though the caller
  // named "trust", which only selects the command's name. Ledger with transactions also asks for
  // "expand", so that full transactions come back and not just their hashes.
  const Case cases[] = {
      {"trust relation", [&] { return status(remote->Relation("trust", account, "validated")); },
       R"({"id":%d,"command":"account_lines","type":"","account":")" + account.String() +
           R"(","ledger_index":"validated"})"},
      {"ledger", [&] { return status(remote->Ledger(2, true)); },
       R"({"id":%d,"command":"ledger","ledger_index":2,"accounts":false,"transactions":true,"expand":true})"},
      {"ledger_closed", [&] { return status(remote->GetLedgerClosed()); },
       R"({"id":%d,"command":"ledger_closed"})"},
      {"raw submit", [&] { return status(remote->SubmitRawTransaction("12AB")); },
       R"({"id":%d,"command":"submit","tx_blob":"12AB"})"},
      {"subscribe", [&] { return status(remote->Subscribe(true, false, false, false)); },
       R"({"id":%d,"command":"subscribe","streams":["ledger"]})"},
  };
  for (const auto& c : cases) {
    auto s = c.call();
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    auto frames = sent();
    ASSERT_FALSE(frames.empty());
    // The calls here return only a Status, so the id is read back out of the frame and put in
    // place of %d. Everything else in the frame must then match letter for letter.
    auto parsed = common::json::Parse(frames.back());
    ASSERT_TRUE(parsed) << frames.back();
    auto id = common::json::ToUint64(parsed->as_object().at("id"));
    EXPECT_EQ(frames.back(), common::Sprintf(c.wire, *id)) << c.name;
  }

  // A transaction goes out as its canonical binary form in upper-case hexadecimal.
  auto p = payment(4);
  // Encoded separately from Submit, so the expected blob does not depend on the path under test.
  auto raw = data::Raw(p);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(remote->Submit(p));
  auto frame = sent().back();
  // Searched for within the frame because the id before it is not known here. The closing quote
  // and brace are part of the searched text, which shows that the blob is complete and the last
  // member.
  EXPECT_NE(frame.find(R"("command":"submit","tx_blob":")" + common::HexEncode(raw->body) + "\"}"),
            std::string::npos)
      << frame;
}

TEST_F(RemoteTest, ConcurrentCallersEachGetTheirOwnReply) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  // The first ledger request's reply is held back until the second has been answered.
  Fault hold;
  // A held reply is sent later, unlike a withheld one, which is never sent. That puts the two
  // replies in the opposite order to their requests, so matching replies by order of arrival would
  // swap the results.
  hold.action = Fault::Action::kHold;
  hold.command = "ledger";
  sim_->server().AddFault(hold);
  // Either thread may reach the simulator first, and the test holds both ways: whichever request
  // comes first has its reply delayed until the other is answered. Both calls must be under way
  // before either is awaited, or the held one would have nothing to release it.
  auto first = std::async(std::launch::async, [&] { return remote->Ledger(1, false); });
  auto second = std::async(std::launch::async, [&] { return remote->Ledger(2, false); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Index and hash are both compared with the simulator's own ledgers, so a reply given to the
  // wrong caller cannot pass.
  EXPECT_EQ(a->Ledger.LedgerSequence, 1u);
  EXPECT_EQ(b->Ledger.LedgerSequence, 2u);
  EXPECT_EQ(a->Ledger.Hash, sim_->chain().ByIndex(1)->Hash);
  EXPECT_EQ(b->Ledger.Hash, sim_->chain().ByIndex(2)->Hash);
}

TEST_F(RemoteTest, StreamMessagesLandOnIncomingAsTheirRecords) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto subscribed = remote->Subscribe(true, false, false, false);
  ASSERT_TRUE(subscribed) << subscribed.error().Message();
  ASSERT_TRUE(subscribed->Ledger);
  // The subscribe reply describes the newest ledger, 3, so the ledger closed next is 4 and the
  // pushed range reads "1-4".
  EXPECT_EQ(subscribed->Ledger->LedgerSequence, 3u);

  uint32_t closed = sim_->CloseLedger();
  // Take blocks until the push arrives, so no other waiting is needed between closing the ledger
  // and reading its record.
  auto first = remote->Incoming->Take();
  ASSERT_TRUE(first);
  // A record is a variant over the kinds of stream message; a null pointer here means the push was
  // decoded as another kind.
  auto* ledger = std::get_if<LedgerStreamMsg>(&*first);
  ASSERT_NE(ledger, nullptr);
  EXPECT_EQ(ledger->LedgerSequence, closed);
  EXPECT_EQ(ledger->LedgerHash, sim_->chain().ByIndex(closed)->Hash);
  EXPECT_EQ(ledger->ValidatedLedgers, "1-4");
  EXPECT_EQ(ledger->ReserveBase, chainsim::Chain::kReserveBase);

  auto p = payment(9);
  // Filler in place of the payment's real hash. The comparison further down then shows that the
  // record keeps the hash given in the message's text.
  p.Hash.bytes.fill(0x5C);
  auto txText = data::MarshalJSON(p);
  ASSERT_TRUE(txText);
  std::string hash(64, 'E');
  // The transaction push carries its result twice, in "meta" and at the top level, and both copies
  // are checked below. "serverStatus" has its members directly beside "type", without a nested
  // object.
  const std::string pushes[] = {
      common::Sprintf(R"({"type":"transaction","transaction":%s,"meta":{"AffectedNodes":[],)"
                      R"("TransactionIndex":2,"TransactionResult":"tecPATH_DRY"},)"
                      R"("engine_result":"tecPATH_DRY","engine_result_code":128,)"
                      R"("engine_result_message":"dry","ledger_hash":"%s","ledger_index":7,)"
                      R"("status":"closed","validated":true})",
                      *txText, hash),
      R"({"type":"serverStatus","server_status":"full","base_fee":10,"load_base":256,)"
      R"("load_factor":512,"hostid":"HOST"})",
  };
  // Sent in the order in which the records are taken below; Incoming keeps arrival order, so the
  // transaction has to come before the server status.
  for (const auto& text : pushes) sim_->server().SendAll(common::net::MessageType::kText, text);

  auto second = remote->Incoming->Take();
  ASSERT_TRUE(second);
  auto* tx = std::get_if<TransactionStreamMsg>(&*second);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->EngineResult, data::tecPATH_DRY);
  EXPECT_EQ(tx->EngineResultCode, 128);
  EXPECT_EQ(tx->LedgerSequence, 7u);
  EXPECT_TRUE(tx->Validated);
  EXPECT_EQ(tx->Status, "closed");
  ASSERT_TRUE(tx->Transaction.Transaction);
  EXPECT_EQ(tx->Transaction.Transaction->GetHash(), p.Hash);
  EXPECT_EQ(tx->Transaction.MetaData.TransactionResult, data::tecPATH_DRY);
  EXPECT_EQ(tx->Transaction.MetaData.TransactionIndex, 2u);

  auto third = remote->Incoming->Take();
  ASSERT_TRUE(third);
  auto* server = std::get_if<ServerStreamMsg>(&*third);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Status, "full");
  EXPECT_EQ(server->HostID, "HOST");
  // The cost is the base fee scaled by load: 10 * 512 / 256 = 20.
  EXPECT_EQ(*server->TransactionCost(), 20u);
}

TEST_F(RemoteTest, UnknownIdsAndUndecodableMessagesAreLoggedAndChangeNothing) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  // Pushes reach only connections the server has registered.
  ASSERT_TRUE(sim_->server().WaitOpened(1));
  ::testing::internal::CaptureStderr();
  // No command of this Remote has the id 999999, so this well-formed reply has nobody to go to.
  sim_->server().SendAll(common::net::MessageType::kText,
                         R"({"id":999999,"type":"response","status":"success","result":{}})");
  sim_->server().SendAll(common::net::MessageType::kText, "not json");
  // Messages are routed in arrival order: once this reply is in, the two above were handled.
  auto closed = remote->GetLedgerClosed();
  // Ends the capture before the assertions. GoogleTest allows one stderr capture at a time, so an
  // assertion that returned early with the capture still open would disturb the next test that
  // starts one.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ((*closed)->LedgerIndex, sim_->chain().Latest());
  // The logged envelope shows the absent error as <nil> and the absent command name as nothing
  // after "Name:". The result itself is not printed.
  EXPECT_NE(log.find("] Unexpected message: {CommandError:<nil> Id:999999 Name: Type:response "
                     "Status:success}\n"),
            std::string::npos)
      << log;
  // Neither message was taken for a stream record.
  EXPECT_EQ(remote->Incoming->Len(), 0u);
}

TEST_F(RemoteTest, RepliesThatDoNotDecodeFailTheirCommand) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  struct Case {
    std::string command;
    boost::json::object result;
    std::function<common::Status()> call;
    std::string error;
  };
  // The content of the hash does not matter, since the handler answers any "tx" request.
  data::Hash256 hash;
  // Three ways to fail: a member of the wrong kind, a text that names no known result, and a
  // number of the right kind but out of range. The -1 is reported as "got number" because only its
  // value, not its kind, is wrong.
  const Case cases[] = {
      {"tx",
       {{"validated", "yes"}},
       [&] { return status(remote->Tx(hash)); },
       "Client Error -1 json: cannot read \"validated\": want bool, got string"},
      {"submit",
       {{"engine_result", "tesNOTHING"}},
       [&] { return status(remote->SubmitRawTransaction("00")); },
       "Client Error -1 json: cannot read \"engine_result\": Unknown TransactionResult: "
       "tesNOTHING"},
      {"account_info",
       {{"ledger_index", -1}},
       [&] { return status(remote->AccountInfo(accountOf(1))); },
       "Client Error -1 json: cannot read \"ledger_index\": want unsigned 32-bit number, got "
       "number"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // Handle replaces the earlier answer for that command. The result is copied into the handler
    // because the simulator keeps it after the case table is gone.
    sim_->server().Handle(c.command,
                          [result = c.result](const RequestContext&) -> Outcome { return result; });
    auto s = c.call();
    ASSERT_FALSE(s) << c.command;
    // The decoding error arrives wrapped as a CommandError: the name "Client Error", the code -1,
    // then the decoder's own text, which names the member.
    EXPECT_EQ(s.error().Message(), c.error);
  }
  (void)::testing::internal::GetCapturedStderr();
  // The Remote goes on serving.
  EXPECT_TRUE(remote->GetLedgerClosed());
}

// A reply to a waiting command whose envelope itself does not read (a member of the wrong kind)
// answers that command with the error; it does not leave the caller waiting for the line's end.
// A reply that carries the server's error gives the caller that error, also when its result does
// not read into the command's record.
TEST_F(RemoteTest, RepliesWhoseEnvelopeOrResultDoesNotReadFailTheirCommand) {
  // The members are put after a valid id, so the reply can be matched to its command even where
  // the rest does not read.
  struct Case {
    std::string members;  // after the id
    std::string error;
  };
  // The first two envelopes fail themselves, so the decoder's error is reported. The next three
  // carry a complete server error, which wins over a result that is a wrong object, a string or a
  // list. The last two do not parse at all: one lacks a value, the other nests 600 lists and so
  // passes the reader's limit of 512 levels.
  const Case cases[] = {
      {R"("status":5,"type":"response","result":{})",
       "Client Error -1 json: cannot read \"status\": want string, got number"},
      {R"("status":"error","type":"response","error":"lgrNotFound","error_code":"21")",
       "Client Error -1 json: cannot read \"error_code\": want signed 64-bit number, got string"},
      {R"("status":"error","type":"response","error":"lgrNotFound","error_code":21,)"
       R"("error_message":"ledgerNotFound","result":{"ledger_index":"x"})",
       "lgrNotFound 21 ledgerNotFound"},
      {R"("status":"error","type":"response","error":"lgrNotFound","error_code":21,)"
       R"("error_message":"ledgerNotFound","result":"x")",
       "lgrNotFound 21 ledgerNotFound"},
      {R"("status":"error","type":"response","error":"lgrNotFound","error_code":21,)"
       R"("error_message":"ledgerNotFound","result":[1])",
       "lgrNotFound 21 ledgerNotFound"},
      // Replies that do not parse but name the command at their top level.
      {R"("status":"success","type":"response","result":{"ledger_index":)",
       "Client Error -1 syntax error"},
      {R"("status":"success","type":"response","result":{"ledger_index":7},"x":)" +
           std::string(600, '[') + std::string(600, ']') + "}",
       "Client Error -1 too deep"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // The format adds the closing brace. For the reply cut off after "ledger_index": that brace
    // stands where a value should be, which gives "syntax error" and not "incomplete JSON".
    EXPECT_EQ(answerWithheld([&](uint64_t id) {
                return common::Sprintf(R"({"id":%d,%s})", id, c.members);
              }),
              c.error)
        << c.members;
  }
  (void)::testing::internal::GetCapturedStderr();
}

// A reply that does not parse is matched to a waiting command only by an "id" key of its own
// object, read the way the parser would have: not one inside a member, a string or an array,
// and not a number that goes on into something else. A reply matched so fails its command with
// the parse error; any other leaves the command waiting, here until the line is closed.
TEST_F(RemoteTest, BrokenRepliesAreMatchedByTheirTopLevelIdOnly) {
  // The texts here are sent without an added brace, so they simply stop in the middle of a value.
  // That is why the parser reports them as incomplete.
  const std::string incomplete = "Client Error -1 incomplete JSON";
  const std::string waited = "Client Error -1 Connection Closed";  // not matched
  struct Case {
    std::string text;  // ID stands for the waiting command's id
    std::string error;
  };
  // In the cases that match, the id stands at the top level: after a nested object with another
  // id, after a string full of escaped quotes and brackets, with white space and line breaks
  // around it, or after an earlier top-level id, of which the last counts. A stray brace in front
  // does not hide it but changes the parse error. In the cases that wait, the id is nested,
  // quoted, or goes on as a fraction.
  const Case cases[] = {
      {R"({"result":{"id":999999,"ledger_index":7},"id":ID,"result":{"ledger_index":)", incomplete},
      {R"({"note":"a \"}{[\" b","id":ID,"result":{"ledger_index":)", incomplete},
      {"{ \"id\"\t:\r\nID\n,\"result\":{\"ledger_index\":", incomplete},
      {R"({"id":999999,"status":"success","id":ID,"result":{"ledger_index":)", incomplete},
      {R"(}{"id":ID,"result":{"ledger_index":)", "Client Error -1 syntax error"},
      {R"({"result":{"id":ID,"ledger_index":)", waited},
      {R"({"list":[{"id":ID}],"result":{"ledger_index":)", waited},
      {R"({"note":",\"id\":ID,","result":{"ledger_index":)", waited},
      {R"({"id":{"a":1,"id":ID},"result":{"ledger_index":)", waited},
      {R"({"id":ID.5,"result":{"ledger_index":)", waited},
      {R"({"id":"ID","result":{"ledger_index":)", waited},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(answerWithheld([&](uint64_t id) {
                std::string text = c.text;
                // Each text holds the capital ID once, and the search is case-sensitive, so the
                // lower-case "id" keys stay as they are. For id 4, "id":ID.5 becomes "id":4.5,
                // which must not count as 4.
                return text.replace(text.find("ID"), 2, std::to_string(id));
              }),
              c.error)
        << c.text;
  }
  (void)::testing::internal::GetCapturedStderr();
}

// A reply is read however deep its members nest, as far as the node's JSON reader goes (512
// levels); one with an unused member 40 levels down still answers its command.
TEST_F(RemoteTest, DeeplyNestedRepliesAnswerTheirCommand) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto [waiting, id] = withheldLedgerClosed(*remote);
  ASSERT_NE(id, 0u);
  // The 40 lists sit in "nested", a member the ledger_closed record does not use. They still have
  // to be parsed to reach the end of the reply.
  sim_->server().SendAll(common::net::MessageType::kText,
                         common::Sprintf(R"({"id":%d,"status":"success","type":"response",)"
                                         R"("result":{"ledger_index":7,"nested":%s%s}})",
                                         id, std::string(40, '['), std::string(40, ']')));
  ::testing::internal::CaptureStderr();
  // Once this reply is in, the nested one has been handled, so a wrongly dropped reply shows up as
  // the line's end after Close and not as a test that hangs.
  auto later = remote->GetLedgerClosed();
  EXPECT_TRUE(later) << later.error().Message();
  remote->Close();
  (void)::testing::internal::GetCapturedStderr();
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().Message();
  // The simulator's own newest ledger is 3 here, so a 7 can only come from the reply written by
  // hand.
  EXPECT_EQ((*r)->LedgerIndex, 7u);
}

// The results with no key of their own (the requests that carry "Result": null) are read from
// the reply's "result" in any letter case, the last spelling counting; the others only from
// "result".
TEST_F(RemoteTest, KeylessResultsAreReadInAnyLetterCase) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto source = accountOf(0x11), destination = accountOf(0x22);
  // A whole number makes an amount of the native currency; 1000 goes out as the string "1000".
  auto drops = data::NewAmount(int64_t{1000});
  ASSERT_TRUE(drops);
  // The native currency has no issuer, so the second member stays empty.
  data::Asset native{"TVZ", ""};
  struct Case {
    std::string command;
    std::function<std::string()> call;  // the member the result read, or the error
    std::string members;                // the reply's, after the id
    std::string want;
  };
  // Turns any result into one text, the chosen member or the error, so that commands with
  // different result types fit one table.
  auto text = [](const auto& r, auto member) -> std::string {
    if (!r) return r.error().Message();
    return member(*r);
  };
  // The spelling may be "RESULT", "Result" or "rEsUlT"; with both "result" and "Result" present,
  // the later one gives "last". An error names the key as it was spelled in the reply. ledger_data
  // has a result key of its own, so "Result" is passed over and the ledger index keeps its
  // starting value, 0.
  const Case cases[] = {
      {"fee", [&] { return text(remote->Fee(), [](const FeeResult& f) { return f.Status; }); },
       R"("RESULT":{"status":"busy"})", "busy"},
      {"fee", [&] { return text(remote->Fee(), [](const FeeResult& f) { return f.Status; }); },
       R"("result":{"status":"first"},"Result":{"status":"last"})", "last"},
      {"ledger_header",
       [&] {
         return text(remote->LedgerHeader(3),
                     [](const LedgerHeaderResult& h) { return h.LedgerData; });
       },
       R"("Result":{"ledger_data":"00AB"})", "00AB"},
      {"book_offers",
       [&] {
         return text(remote->BookOffers(source, std::nullopt, native, native),
                     [](const BookOffersResult& b) { return std::to_string(b.LedgerSequence); });
       },
       R"("Result":{"ledger_index":6})", "6"},
      {"path_find",
       [&] {
         return text(
             remote->PathFindCreate(source, destination, *drops, std::nullopt, std::nullopt),
             [](const PathFindCreateResult& p) { return p.SourceAccount.String(); });
       },
       R"("rEsUlT":{"source_account":")" + source.String() + R"("})", source.String()},
      {"fee", [&] { return text(remote->Fee(), [](const FeeResult& f) { return f.Status; }); },
       R"("Result":5)", "Client Error -1 json: cannot read \"Result\": want object, got number"},
      // A result with a key of its own is read only from "result".
      {"ledger_data",
       [&] {
         return text(remote->LedgerData(6, std::nullopt),
                     [](const LedgerDataResult& d) { return std::to_string(d.LedgerSequence); });
       },
       R"("Result":{"ledger_index":6})", "0"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // A new Fault for each case, since each is spent on one request. The simulator's own reply
    // must not arrive, or it would answer the command before the one written below.
    Fault withhold;
    withhold.action = Fault::Action::kWithhold;
    withhold.command = c.command;
    sim_->server().AddFault(withhold);
    size_t before = sent().size();
    auto waiting = std::async(std::launch::async, c.call);
    // Waits for the request to arrive, because only then can its id be read and a reply be built
    // for it.
    auto frames = sim_->server().WaitFrames(before + 1);
    ASSERT_EQ(frames.size(), before + 1);
    auto request = common::json::Parse(frames.back().data);
    ASSERT_TRUE(request) << frames.back().data;
    uint64_t id = *common::json::ToUint64(request->as_object().at("id"));
    sim_->server().SendAll(
        common::net::MessageType::kText,
        common::Sprintf(R"({"id":%d,"status":"success","type":"response",%s})", id, c.members));
    // get() returns when the reply has been matched, so the cases run one after another and their
    // frame counts do not mix.
    EXPECT_EQ(waiting.get(), c.want) << c.command << " " << c.members;
  }
  (void)::testing::internal::GetCapturedStderr();
}

// A reply may come before its request has been written (a server that guesses the next id). It
// answers the command, and the request still goes out as the caller built it: nothing the reply
// brings reaches the request on its way out.
TEST_F(RemoteTest, AReplyAheadOfItsRequestLeavesTheRequestAsBuilt) {
  // Built by the test rather than by Tx(), so that the id and the request's text are known before
  // the command is queued.
  auto command = std::make_shared<TxCommand>();
  command->Transaction.bytes.fill(0xAB);
  // Serialized before the Remote sees the record; this is the text the wire must show in the end.
  const std::string built = boost::json::serialize(command->Request());
  // Room for one value each, so TryPut succeeds with nobody waiting yet. Both are declared before
  // the Remote, whose write pump uses them through the hook, and so outlive it.
  common::Chan<bool> taken(1), go(1);
  RemoteOptions options;
  // Runs on the write pump between taking the request and writing it. It reports that point
  // through `taken` and then stops the pump until the test puts a value into `go`.
  options.testOnlyWriting = [&, id = command->Id](uint64_t writing) {
    // Requests with any other id pass without stopping.
    if (writing != id) return;
    (void)taken.TryPut(true);
    (void)go.Take();
  };
  auto remote = connect(options);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(sim_->server().WaitOpened(1));
  ::testing::internal::CaptureStderr();
  auto waiting = std::async(std::launch::async, [&] { return remote->Run(command); });
  // From here on the pump holds the request, unwritten, and stays there until `go` is filled.
  ASSERT_TRUE(taken.Take());
  // The reply names another command, "account_info", on purpose. If the request were encoded from
  // the record only when written, this name could replace "tx" on the wire.
  sim_->server().SendAll(
      common::net::MessageType::kText,
      common::Sprintf(R"({"id":%d,"command":"account_info","status":"error","type":"response",)"
                      R"("error":"txnNotFound","error_code":29,"error_message":"early"})",
                      command->Id));
  // The caller gets its answer while the request is still unwritten, which shows that matching by
  // id does not wait for the write.
  auto answered = waiting.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().Message(), "txnNotFound 29 early");
  // Lets the pump go on and write the request whose command has already been answered.
  ASSERT_TRUE(go.TryPut(true));
  auto frames = sim_->server().WaitFrames(1);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(frames.size(), 1u);
  // Equal byte for byte to the text built before the reply came.
  EXPECT_EQ(frames[0].data, built);
}

TEST_F(RemoteTest, ServerErrorsReachTheCallerAsCommandErrors) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  // The simulator's chain ends at ledger 3, so 99 cannot be found.
  auto missing = remote->Ledger(99, false);
  ASSERT_FALSE(missing);
  // A CommandError reads as its name, its code and its message, joined by spaces. Errors made by
  // the client use the same form with "Client Error" and -1.
  EXPECT_EQ(missing.error().Message(), "lgrNotFound 21 ledgerNotFound");
}

TEST_F(RemoteTest, TheLineEndingFailsWaitingAndLaterCommands) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  withholdLedgerClosed();
  ::testing::internal::CaptureStderr();
  auto waiting = std::async(std::launch::async, [&] { return remote->GetLedgerClosed(); });
  // The connection may be dropped only after the request has arrived. Dropped earlier, the command
  // might be refused as a later one and the waiting case would not be exercised.
  sim_->server().WaitFrames(1);
  sim_->server().DropAll();
  // The reply was withheld, so what completes this command is the end of the line.
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Client Error -1 Connection Closed");
  // Nothing reconnects, so a command queued after the end fails with the same error and does not
  // wait.
  auto later = remote->GetLedgerClosed();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "Client Error -1 Connection Closed");
  // Take returns nothing only when the queue is closed and empty, so this also shows that the
  // line's end closed it.
  EXPECT_FALSE(remote->Incoming->Take());  // closed
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] Connection closed by server\n"), std::string::npos) << log;
}

TEST_F(RemoteTest, CloseEndsTheRemoteAndItsQueue) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->Subscribe(true, false, false, false));
  // Each closed ledger pushes a record that nobody takes, so Close finds a queue that may not be
  // empty.
  sim_->CloseLedger();
  sim_->CloseLedger();
  remote->Close();
  // Records left over when Close is called are dropped, not kept for a later Take.
  EXPECT_FALSE(remote->Incoming->Take());
  auto after = remote->GetLedgerClosed();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "Client Error -1 Connection Closed");
}

// Close takes what nobody took from Incoming, even a full queue whose dispatcher waits to put
// one more record, and returns with Incoming closed and empty.
TEST_F(RemoteTest, CloseEmptiesAFullIncoming) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  // The pushes go only to connections the simulator has registered; one that left too early would
  // make the count of 1000 fall short.
  ASSERT_TRUE(sim_->server().WaitOpened(1));
  const std::string push = R"({"type":"ledgerClosed","ledger_index":5})";
  // 1000 is exactly Incoming's capacity, so these pushes fill the queue without holding up the
  // dispatcher.
  for (int i = 0; i < 1000; ++i) sim_->server().SendAll(common::net::MessageType::kText, push);
  // Messages are routed in arrival order: once this reply is in, every push above is queued.
  ASSERT_TRUE(remote->GetLedgerClosed());
  ASSERT_EQ(remote->Incoming->Len(), 1000u);
  // The first of these leaves the dispatcher waiting to put a record into the full queue. It can
  // go on only if someone takes from Incoming, which Close has to do itself, since nobody else
  // does.
  for (int i = 0; i < 3; ++i) sim_->server().SendAll(common::net::MessageType::kText, push);
  remote->Close();
  // Empty and closed: Close kept taking until the dispatcher had closed the queue, the extra
  // records included.
  EXPECT_FALSE(remote->Incoming->Take());
}

TEST_F(RemoteTest, SilenceBeyondTheReadTimeOutEndsTheLine) {
  RemoteOptions options;
  // The ping period is far longer than the read time-out, so no pong comes to move the deadline
  // and the line ends after 100 ms of silence.
  options.readTimeout = 100ms;
  options.pingPeriod = 1h;
  ::testing::internal::CaptureStderr();
  auto remote = connect(options);
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->Incoming->Take());  // closed once the read timed out
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] i/o timeout\n"), std::string::npos) << log;
}

TEST_F(RemoteTest, PongsKeepAQuietLineOpen) {
  RemoteOptions options;
  // With a ping every 50 ms, about 40 pongs can arrive within one 2 s time-out. The 5 s pause
  // below is more than twice the time-out, so the line lasts only if the pongs count as activity.
  options.readTimeout = 2s;
  options.pingPeriod = 50ms;
  auto remote = connect(options);
  ASSERT_TRUE(remote);
  // Several read time-outs pass without a message; the pongs move the deadline each time.
  std::this_thread::sleep_for(5s);
  // A reply shows more than an open queue would: the line still works in both directions.
  auto r = remote->GetLedgerClosed();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(NewRemoteTest, SetUpErrorsAreReturned) {
  // These tests call NewRemote directly instead of through the fixture, whose connect() reports a
  // set-up error as a failure.
  auto sim = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
  ASSERT_TRUE(sim);
  std::string port = std::to_string((*sim)->server().Port());
  // A port where nothing listens: take one and let it go.
  std::string closedPort;
  {
    // The port was free a moment ago and is free again when this simulator goes at the end of the
    // block, so a connection to it is refused.
    auto other = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
    ASSERT_TRUE(other);
    closedPort = std::to_string((*other)->server().Port());
  }
  struct Case {
    std::string address;
    std::string error;  // a prefix of the error text
  };
  // The address is checked in steps, each with its own error: the scheme must be there, it must be
  // ws or wss, and the port must be given, as no default is filled in. Only then is a connection
  // tried, and for wss a TLS handshake, which the plain simulator cannot complete.
  const Case cases[] = {
      {"ws://127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"wss://127.0.0.1/", "dial tcp 127.0.0.1: missing port in address"},
      {"ws://127.0.0.1:" + closedPort + "/",
       "dial tcp 127.0.0.1:" + closedPort + ": Connection refused"},
      {"http://127.0.0.1:" + port + "/", "websocket: bad scheme \"http\""},
      {"://x", "parse \"://x\": missing protocol scheme"},
      // A secure address is never spoken to in the clear: the plain server fails the TLS handshake.
      {"wss://127.0.0.1:" + port + "/", "tls handshake: "},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = Remote::NewRemote(c.address);
    ASSERT_FALSE(r) << c.address;
    // Only the start is compared, since the rest of a handshake error comes from the TLS library.
    EXPECT_TRUE(r.error().Message().starts_with(c.error))
        << c.address << ": " << r.error().Message();
    // Set-up errors must come within the default dial time-out of 5 s; the extra half second
    // allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms) << c.address;
  }
}

// The trust anchors named for a secure address are read at set-up; a file that does not load is
// the error, before any handshake.
TEST(NewRemoteTest, TrustAnchorsThatDoNotLoadAreASetUpError) {
  auto sim = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
  ASSERT_TRUE(sim);
  RemoteOptions options;
  // The process id keeps the name from matching a file that another run may have left in the same
  // directory.
  options.caFile = ::testing::TempDir() + "no_such_ca_" + std::to_string(::getpid()) + ".pem";
  // The server behind this address does not speak TLS, so an attempted handshake would fail with
  // "tls handshake: ". The different prefix checked below shows that the file was read first.
  auto r = Remote::NewRemote("wss://127.0.0.1:" + std::to_string((*sim)->server().Port()) + "/",
                             options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("tls: " + options.caFile + ": "))
      << r.error().Message();
}

TEST_F(RemoteTest, BatchesQueueEverySubmissionAndLeaveFailedOnesEmpty) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto second = payment(2);
  // The blob of the payment to refuse, worked out in advance so that the handler can recognise it
  // in either batch.
  auto secondBlob = common::HexEncode(data::Raw(second)->body);
  sim_->server().Handle("submit", [secondBlob](const RequestContext& ctx) -> Outcome {
    std::string blob(ctx.request.at("tx_blob").as_string());
    if (blob == secondBlob || blob == "BB")
      return CommandError{"invalidTransaction", 43, "refused"};
    // The blob is sent back in the reply, so each result can be matched with its input below.
    return boost::json::object{
        {"engine_result", "tesSUCCESS"}, {"engine_result_code", 0}, {"tx_blob", blob}};
  });

  auto first = payment(1), third = payment(3);
  // SubmitBatch takes pointers, so the payments must live until the call returns.
  const data::Transaction* txs[] = {&first, &second, &third};
  auto results = remote->SubmitBatch(txs);
  // One refused submission does not fail the batch: the call succeeds and the refusal shows only
  // as an absent entry.
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), 3u);
  ASSERT_TRUE((*results)[0]);
  // The refused entry keeps its place, so result i still belongs to input i. The refusal's text is
  // not handed back.
  EXPECT_FALSE((*results)[1]);
  ASSERT_TRUE((*results)[2]);
  EXPECT_EQ((*results)[0]->TxBlob, common::HexEncode(data::Raw(first)->body));
  EXPECT_EQ((*results)[2]->TxBlob, common::HexEncode(data::Raw(third)->body));

  // The blobs go to the server unchecked; "AA" is no transaction, but only the handler has to
  // accept it.
  const std::string blobs[] = {"AA", "BB", "CC"};
  auto raw = remote->SubmitRawTransactionBatch(blobs);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 3u);
  EXPECT_EQ((*raw)[0]->TxBlob, "AA");
  EXPECT_FALSE((*raw)[1]);
  EXPECT_EQ((*raw)[2]->TxBlob, "CC");

  // A transaction that cannot be encoded ends the batch before anything more is sent.
  data::Payment broken = payment(5);
  // Amount is a required member of a payment, so without it the encoding fails.
  broken.Amount.reset();
  const data::Transaction* withBroken[] = {&broken};
  size_t before = sent().size();
  auto refused = remote->SubmitBatch(withBroken);
  EXPECT_FALSE(refused);
  EXPECT_EQ(sent().size(), before);
}

TEST_F(RemoteTest, AccountListingsPageFromOneLedger) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto account = accountOf(0x11), peer = accountOf(0x44);
  // Two different markers in the form of 64 hexadecimal digits, one for each page that has a
  // successor.
  std::string m1(64, '1'), m2(64, '2');
  auto line = [&](const char* currency, const char* balance) {
    return boost::json::object{
        {"account", peer.String()}, {"balance", balance}, {"currency", currency}, {"limit", "100"},
        {"limit_peer", "0"},        {"quality_in", 0},    {"quality_out", 0}};
  };
  // Set by the test between two calls and read by the handler. It is atomic because the handler
  // need not run on the test's thread.
  std::atomic<bool> failSecond{false};
  // Plays a listing of three pages, picked by the request's marker: none gives the first page and
  // m1, m1 gives the second and m2, and m2 gives the last, which has no marker.
  sim_->server().Handle("account_lines", [&](const RequestContext& ctx) -> Outcome {
    const auto* marker = ctx.request.if_contains("marker");
    if (marker == nullptr) {
      return boost::json::object{{"account", account.String()},
                                 {"ledger_index", 8},
                                 {"marker", m1},
                                 {"lines", boost::json::array{line("USD", "-10")}}};
    }
    if (marker->as_string() == m1) {
      if (failSecond) return CommandError{"lgrNotFound", 21, "ledgerNotFound"};
      return boost::json::object{{"account", account.String()},
                                 {"ledger_index", 8},
                                 {"marker", m2},
                                 {"lines", boost::json::array{line("CNY", "5")}}};
    }
    return boost::json::object{{"account", account.String()},
                               {"ledger_index", 8},
                               {"lines", boost::json::array{line("USD", "5")}}};
  });

  size_t before = sent().size();
  auto lines = remote->AccountLines(account, boost::json::value("validated"));
  ASSERT_TRUE(lines) << lines.error().Message();
  auto frames = sent();
  ASSERT_EQ(frames.size(), before + 3);
  // Only the first request carries the caller's "validated". The later ones ask for ledger 8, the
  // number from the first reply, so a ledger closed in between cannot mix two states into one
  // listing.
  const std::string wants[] = {
      R"("account":")" + account.String() + R"(","limit":400,"ledger_index":"validated"})",
      R"("limit":400,"ledger_index":8,"marker":")" + m1 + R"("})",
      R"("limit":400,"ledger_index":8,"marker":")" + m2 + R"("})",
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(frames[before + i].ends_with(wants[i])) << frames[before + i];
  }
  ASSERT_EQ(lines->Lines.size(), 3u);
  // By currency, then by absolute balance.
  EXPECT_EQ(lines->Lines[0].Currency.String(), "CNY");
  // The lines arrived as USD -10, CNY 5, USD 5. CNY sorts before USD, and within USD the 5 comes
  // before the -10 because 5 is less than 10 in absolute value.
  EXPECT_EQ(lines->Lines[1].Balance.String(), "5");
  EXPECT_EQ(lines->Lines[2].Balance.String(), "-10");
  EXPECT_EQ(lines->LedgerSequence, 8u);
  // The result is built on the last reply, which has no marker; one left here would look to a
  // caller like a further page.
  EXPECT_FALSE(lines->Marker);

  failSecond = true;
  auto failed = remote->AccountLines(account, std::nullopt);
  ASSERT_FALSE(failed);
  // The first page had been read by then, but the caller gets only the error, never part of a
  // listing.
  EXPECT_EQ(failed.error().Message(), "lgrNotFound 21 ledgerNotFound");

  auto offer = [&](uint32_t seq) {
    return boost::json::object{
        {"flags", 0}, {"quality", "1"}, {"seq", seq}, {"taker_gets", "10"}, {"taker_pays", "10"}};
  };
  sim_->server().Handle("account_offers", [&](const RequestContext&) -> Outcome {
    // The offers come unsorted, 5, 9, 7, and are expected back as 9, 7, 5.
    return boost::json::object{{"account", account.String()},
                               {"offers", boost::json::array{offer(5), offer(9), offer(7)}}};
  });
  auto offers = remote->AccountOffers(account, std::nullopt);
  ASSERT_TRUE(offers) << offers.error().Message();
  ASSERT_EQ(offers->Offers.size(), 3u);
  EXPECT_EQ(offers->Offers[0].Sequence, 9u);
  EXPECT_EQ(offers->Offers[2].Sequence, 5u);
  // Without a ledger argument no ledger_index is sent, so the request ends with the limit.
  EXPECT_TRUE(sent().back().ends_with(R"("account":")" + account.String() + R"(","limit":400})"))
      << sent().back();
}

// A server that gives a marker it gave before in the same listing would be asked for the same
// pages for ever, the lines piling up: the listing ends with an error instead. (After ten pages
// the handler ends the listing itself, so that a client that pages on finishes too.)
TEST_F(RemoteTest, AListingWhoseMarkerComesBackEndsWithAnError) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto account = accountOf(0x11);
  const std::string m1(64, '1'), m2(64, '2');
  struct Case {
    std::vector<std::string> markers;  // of the replies in turn
    std::string error;
  };
  // The second case shows that every marker given so far is remembered, not just the previous one:
  // m1 comes back after m2.
  const Case cases[] = {
      {{m1, m1}, "account_lines: the server gave the marker " + m1 + " again"},
      {{m1, m2, m1}, "account_lines: the server gave the marker " + m1 + " again"},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> page{0};
    // The handler refers to `page` and `c` of this round. That holds because AccountLines has
    // stopped asking when it returns, and the next round installs its own handler.
    sim_->server().Handle("account_lines", [&](const RequestContext&) -> Outcome {
      size_t n = page++;
      boost::json::object reply{
          {"account", account.String()}, {"ledger_index", 8}, {"lines", boost::json::array{}}};
      // Replies beyond the script would repeat it from the start: with two markers, reply 2 uses
      // markers[0] again.
      if (n < 10) reply["marker"] = c.markers[n % c.markers.size()];
      return reply;
    });
    auto lines = remote->AccountLines(account, std::nullopt);
    ASSERT_FALSE(lines) << c.markers.size();
    EXPECT_EQ(lines.error().Message(), c.error);
    // The listing ends on the reply that repeats a marker, without one more request: after 2 pages
    // in the first case and 3 in the second.
    EXPECT_EQ(page.load(), c.markers.size());
  }
}

TEST_F(RemoteTest, CommandsTheProgramDoesNotCall) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto account = accountOf(0x11), issuer = accountOf(0x77);
  sim_->server().Handle("ledger_header", [](const RequestContext&) -> Outcome {
    return boost::json::object{{"ledger_index", 3}, {"ledger_data", "00AB"}};
  });
  // The server gives these numbers as strings, some of them inside "drops" and "levels"; the
  // checks at the end show them read as numbers.
  sim_->server().Handle("fee", [](const RequestContext&) -> Outcome {
    return boost::json::object{
        {"current_ledger_size", "14"},
        {"max_queue_size", "480"},
        {"drops", boost::json::object{{"base_fee", "10"}, {"median_fee", "5000"}}},
        {"levels", boost::json::object{{"reference_level", "256"}}},
        {"status", "success"}};
  });
  sim_->server().Handle("book_offers", [](const RequestContext&) -> Outcome {
    return boost::json::object{{"ledger_index", 6}, {"offers", boost::json::array{}}};
  });
  sim_->server().Handle("ledger_data", [](const RequestContext&) -> Outcome {
    return boost::json::object{{"ledger_index", 6},
                               {"ledger_hash", std::string(64, 'A')},
                               {"state", boost::json::array{}}};
  });

  struct Case {
    std::string name;
    std::function<common::Status()> call;
    std::string wire;  // %d is the command's id
  };
  data::Asset usd{"USD", issuer.String()}, native{"TVZ", ""};
  // Requests whose result has no key of its own carry "Result":null as their last member, while
  // ledger_data and subscribe do not. An absent marker or ledger index is left out altogether, not
  // sent as null.
  const Case cases[] = {
      {"ledger_header", [&] { return status(remote->LedgerHeader(3)); },
       R"({"id":%d,"command":"ledger_header","ledger":3,"Result":null})"},
      {"fee", [&] { return status(remote->Fee()); }, R"({"id":%d,"command":"fee","Result":null})"},
      {"ledger_data", [&] { return status(remote->LedgerData(6, std::nullopt)); },
       R"({"id":%d,"command":"ledger_data","ledger":6})"},
      {"book_offers",
       [&] { return status(remote->BookOffers(account, std::nullopt, native, usd)); },
       R"({"id":%d,"command":"book_offers","taker":")" + account.String() +
           R"(","taker_pays":{"currency":"TVZ"},"taker_gets":{"currency":"USD","issuer":")" +
           issuer.String() + R"("},"limit":5000,"Result":null})"},
      {"order books",
       [&] {
         // The members in order are what the book gives, what it takes, the snapshot flag and the
         // both flag, as the expected text shows.
         return status(remote->SubscribeOrderBooks({OrderBook{usd, native, true, false}}));
       },
       R"({"id":%d,"command":"subscribe","streams":["ledger","server"],"books":[{"taker_gets":)"
       R"({"currency":"USD","issuer":")" +
           issuer.String() +
           R"("},"taker_pays":{"currency":"TVZ"},"snapshot":true,"both":false}]})"},
  };
  for (const auto& c : cases) {
    auto s = c.call();
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    auto frame = sent().back();
    // Any of these frames was built by the Remote itself, so the parse and the id are used without
    // a check.
    auto id = common::json::ToUint64(common::json::Parse(frame)->as_object().at("id"));
    EXPECT_EQ(frame, common::Sprintf(c.wire, *id)) << c.name;
  }
  auto fee = remote->Fee();
  ASSERT_TRUE(fee);
  EXPECT_EQ(fee->CurrentLedgerSize, 14u);
  EXPECT_EQ(fee->MaxQueueSize, 480u);
  // The median fee comes from inside "drops"; the record holds it beside the top-level members.
  EXPECT_EQ(fee->MedianFee.Num(), 5000u);
  EXPECT_EQ(fee->BaseFee.Num(), 10u);
  EXPECT_EQ(fee->Status, "success");
  auto header = remote->LedgerHeader(3);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->LedgerData, "00AB");
  // The answer gave no hash, and the record says so with an empty optional rather than a hash of
  // zeros.
  EXPECT_FALSE(header->LedgerHash);
}

TEST_F(RemoteTest, StreamsOfPagesEndWithTheLastPage) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  // Two account roots in binary, on two pages.
  auto entryTexts = [](uint8_t fill) {
    // A ledger entry with its required members set, so that it encodes; the fill doubles as the
    // sequence, by which the entry is recognised after decoding.
    data::AccountRoot root;
    root.Account = accountOf(fill);
    root.Sequence = fill;
    root.Balance = *data::NewNativeValue(1000);
    root.Flags = data::LedgerEntryFlag(0);
    root.OwnerCount = 0;
    auto raw = data::Raw(root);
    EXPECT_TRUE(raw) << raw.error().Message();
    auto hex = common::HexEncode(raw->body);
    // The encoded body ends with the entry's 32-byte index, which is 64 hexadecimal digits. It is
    // cut off here because ledger_data lists "data" and "index" as separate members.
    return std::pair{hex.substr(0, hex.size() - 64), hex.substr(hex.size() - 64)};
  };
  auto first = entryTexts(0x31), second = entryTexts(0x32);
  std::string marker(64, 'B');
  // Two pages: a request without a marker gets the first entry and a marker, one with a marker
  // gets the second entry and none.
  sim_->server().Handle("ledger_data", [&](const RequestContext& ctx) -> Outcome {
    bool later = ctx.request.contains("marker");
    const auto& [dataText, index] = later ? second : first;
    boost::json::object page{
        {"state", boost::json::array{boost::json::object{{"data", dataText}, {"index", index}}}}};
    if (!later) page["marker"] = marker;
    return page;
  });
  auto pages = remote->StreamLedgerData(9);
  std::vector<uint32_t> sequences;
  // Ends when the stream's task closes the queue after the last page. There is no buffer, so a
  // page is handed over only when this loop asks for it.
  while (auto page = pages->Take()) {
    for (const auto& entry : *page) {
      // Entries arrive through their base type; a null pointer means the bytes were decoded as
      // another kind of entry.
      const auto* root = dynamic_cast<const data::AccountRoot*>(entry.get());
      ASSERT_NE(root, nullptr);
      sequences.push_back(*root->Sequence);
      // The index that follows the data is the entry's hash; the stream gives no node id.
      const auto& index = *root->Sequence == 0x31 ? first.second : second.second;
      EXPECT_EQ(root->GetHash().String(), index);
      EXPECT_TRUE(root->NodeId().IsZero());
    }
  }
  // Both pages came, once each and in order.
  EXPECT_EQ(sequences, (std::vector<uint32_t>{0x31, 0x32}));
  auto frames = sent();
  ASSERT_GE(frames.size(), 2u);
  // The first request has no marker, and "binary" is asked for, since the entries are decoded from
  // their bytes and not from JSON.
  EXPECT_TRUE(frames[frames.size() - 2].ends_with(R"("ledger":9,"binary":true})"));
  EXPECT_TRUE(frames.back().ends_with(R"("ledger":9,"binary":true,"marker":")" + marker + "\"}"));

  // account_tx pages while the server sends a marker object back.
  auto txm = [](uint32_t sequence) {
    auto p = payment(sequence);
    auto text = data::MarshalJSON(p);
    return boost::json::object{{"tx", common::json::Parse(*text)->as_object()},
                               {"meta", boost::json::object{{"AffectedNodes", boost::json::array{}},
                                                            {"TransactionIndex", 0},
                                                            {"TransactionResult", "tesSUCCESS"}}},
                               {"validated", true}};
  };
  // The marker for this command is an object, not a string, and its content means nothing to the
  // client.
  sim_->server().Handle("account_tx", [&](const RequestContext& ctx) -> Outcome {
    if (!ctx.request.contains("marker")) {
      return boost::json::object{{"transactions", boost::json::array{txm(1), txm(2)}},
                                 {"marker", boost::json::object{{"ledger", 5}, {"seq", 1}}}};
    }
    return boost::json::object{{"transactions", boost::json::array{txm(3)}}};
  });
  // The bounds are passed on as given, -1 included; the page size becomes the "limit" member.
  auto txs = remote->AccountTx(accountOf(0x11), 2, -1, -1);
  std::vector<uint32_t> seen;
  while (auto t = txs->Take()) seen.push_back(t->Transaction->GetBase().Sequence);
  // The three transactions come as one sequence, with nothing to show where a page ended.
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
  // The marker object goes back just as it came, with its members in the same order.
  EXPECT_TRUE(sent().back().ends_with(
      R"("ledger_index_min":-1,"ledger_index_max":-1,"limit":2,"marker":{"ledger":5,"seq":1}})"))
      << sent().back();
}

TEST_F(RemoteTest, DrainedStreamsLeaveNoTaskBehind) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  sim_->server().Handle("ledger_data", [](const RequestContext&) -> Outcome {
    // A page without entries and without a marker, so each stream ends after one request.
    return boost::json::object{{"state", boost::json::array{}}};
  });
  sim_->server().Handle("account_tx", [](const RequestContext&) -> Outcome {
    return boost::json::object{{"transactions", boost::json::array{}}};
  });
  // A Remote that lives long streams again and again: each stream's task, once drained, is
  // joined by the next, so the Remote holds one task however many streams it has made.
  for (int i = 0; i < 25; ++i) {
    auto pages = remote->StreamLedgerData(9);
    int pageCount = 0;
    while (pages->Take()) ++pageCount;
    // An empty page is still handed over, as an empty list, so the count is 1 and not 0.
    EXPECT_EQ(pageCount, 1);
    auto txs = remote->AccountTx(accountOf(0x11), 0, -1, -1);
    while (txs->Take()) ADD_FAILURE() << "no transaction was listed";
    // Starting the second stream joins the first one's task, and the next round's first stream
    // joins this one's, so one task remains each time. An exact count needs the task to be marked
    // done before its queue closes, or a drained stream could still look as if it were running.
    EXPECT_EQ(remote->TestOnlyTasksHeld(), 1u) << "after " << i + 1 << " pairs of streams";
  }
}

// A Remote destroyed while its streams still run ends them: a request still waiting for its reply
// fails, a page or transaction nobody takes is given up, and each stream is closed.
TEST_F(RemoteTest, DestroyingTheRemoteEndsItsStreams) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  // The first ledger_data request is never answered; every later page names a next one.
  Fault withhold;
  withhold.action = Fault::Action::kWithhold;
  withhold.command = "ledger_data";
  sim_->server().AddFault(withhold);
  // Applies to every ledger_data request but the withheld one. Each page carries a marker, so the
  // stream always has a further page to ask for.
  sim_->server().Handle("ledger_data", [](const RequestContext&) -> Outcome {
    return boost::json::object{{"state", boost::json::array{}}, {"marker", std::string(64, 'C')}};
  });
  // One page of two transactions.
  sim_->server().Handle("account_tx", [](const RequestContext&) -> Outcome {
    boost::json::array transactions;
    // Two transactions on the page, so that after one is taken the task is left holding the other.
    for (uint32_t sequence : {1u, 2u}) {
      auto p = payment(sequence);
      auto tx = data::MarshalJSON(p);
      transactions.push_back(boost::json::object{
          {"tx", common::json::Parse(*tx)->as_object()},
          {"meta", boost::json::object{{"AffectedNodes", boost::json::array{}},
                                       {"TransactionIndex", 0},
                                       {"TransactionResult", "tesSUCCESS"}}},
          {"validated", true}});
    }
    return boost::json::object{{"transactions", std::move(transactions)}};
  });
  ::testing::internal::CaptureStderr();
  // Takes up the single Fault, so this stream's first command stays unanswered.
  auto unanswered = remote->StreamLedgerData(8);
  // Picks out one command's frames, so other requests do not count towards the wait.
  auto asksForLedgerData = [](const chainsim::Frame& f) {
    return f.data.find(R"("command":"ledger_data")") != std::string::npos;
  };
  // Without this wait the request for ledger 9 might arrive first and be the one withheld, which
  // would swap the parts the two streams play here.
  ASSERT_EQ(sim_->server().WaitFrames(1, asksForLedgerData).size(), 1u);
  auto pages = remote->StreamLedgerData(9);
  // After one page is taken nobody takes another, so this stream's task is left either asking for
  // its next page or waiting to hand it over.
  ASSERT_TRUE(pages->Take());
  // Its task now hands over the second transaction of the page.
  auto txs = remote->AccountTx(accountOf(0x11), 0, -1, -1);
  ASSERT_TRUE(txs->Take());
  // The destructor closes the Remote and then waits for the tasks. It returns only if all three
  // streams can be woken from what they are waiting for.
  remote.reset();
  std::string log = ::testing::internal::GetCapturedStderr();
  // The queues are shared, so they can still be used after the Remote is gone. They are closed by
  // then, so Take returns at once.
  EXPECT_FALSE(unanswered->Take());
  EXPECT_FALSE(pages->Take());
  EXPECT_FALSE(txs->Take());
  // The stream whose request was never answered ends through its command's error, which it logs.
  EXPECT_NE(log.find("] Client Error -1 Connection Closed\n"), std::string::npos) << log;
}

TEST_F(RemoteTest, SubscribeRequiresThePartsItAskedFor) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  sim_->server().Handle("subscribe", [](const RequestContext&) -> Outcome {
    // A reply with the server's part only: it has fees and loads but no ledger_index.
    return boost::json::object{{"base_fee", 10}, {"load_base", 0}, {"load_factor", 256}};
  });
  auto ledger = remote->Subscribe(true, false, false, false);
  ASSERT_FALSE(ledger);
  EXPECT_EQ(ledger.error().Message(), "Missing ledger subscribe response");

  // The same reply is enough when only the server stream is asked for, so what is required depends
  // on the request.
  auto server = remote->Subscribe(false, false, false, true);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE(server->Server);
  // A server reporting a load base of 0 gives an error, not a division by zero.
  auto cost = server->TransactionCost();
  ASSERT_FALSE(cost);
  EXPECT_EQ(cost.error().Message(), "load_base is 0");

  sim_->server().Handle("subscribe", [](const RequestContext&) -> Outcome {
    // The reverse: a ledger part without the server's members. Both streams are asked for, so the
    // ledger check passes and the server check fails.
    return boost::json::object{{"ledger_index", 3}};
  });
  auto noServer = remote->Subscribe(true, false, false, true);
  ASSERT_FALSE(noServer);
  EXPECT_EQ(noServer.error().Message(), "Missing server subscribe response");
}

TEST_F(RemoteTest, PathFindCommandsSendTheirMembersAndReadTheAlternatives) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto source = accountOf(0x11), destination = accountOf(0x22), issuer = accountOf(0x77);
  std::string usd = "/USD/" + issuer.String();
  // An issued amount is written as value/currency/issuer, here "5/USD/" and the issuer's address.
  auto fiveUsd = data::NewAmount("5" + usd), sixUsd = data::NewAmount("6" + usd);
  auto drops = data::NewAmount(int64_t{1000});
  auto currency = data::NewCurrency("USD");
  ASSERT_TRUE(fiveUsd && sixUsd && drops && currency);
  // The same amount as JSON, with a place for the value, used both in the scripted replies and in
  // the expected requests.
  std::string usdJson = R"({"value":"%s","currency":"USD","issuer":")" + issuer.String() + "\"}";
  std::string five = common::Sprintf(usdJson, "5"), six = common::Sprintf(usdJson, "6");

  sim_->server().Handle("path_find", [&](const RequestContext&) -> Outcome {
    // The alternative's "7000" is a plain string, which stands for an amount of the native
    // currency; an issued one would be an object.
    return boost::json::object{
        {"source_account", source.String()},
        {"destination_account", destination.String()},
        {"destination_amount", *common::json::Parse(five)},
        {"alternatives", boost::json::array{boost::json::object{{"source_amount", "7000"}}}}};
  });
  sim_->server().Handle("tavrin_path_find", [&](const RequestContext&) -> Outcome {
    // One path of a single step, and further down one alternative with paths and one without, so
    // that both shapes are read.
    boost::json::array path{boost::json::object{
        {"account", issuer.String()}, {"type", 1}, {"type_hex", "0000000000000001"}}};
    return boost::json::object{
        {"alternatives",
         boost::json::array{boost::json::object{{"source_amount", *common::json::Parse(six)},
                                                {"paths_computed", boost::json::array{path}}},
                            boost::json::object{{"source_amount", "9000"}}}},
        {"destination_account", destination.String()},
        {"destination_currencies", boost::json::array{"USD", "TVZ"}}};
  });

  const std::string accounts = R"("source_account":")" + source.String() +
                               R"(","destination_account":")" + destination.String() + "\"";
  struct Case {
    std::string name;
    std::function<common::Status()> call;
    std::string wire;  // %d is the command's id
  };
  // In "tavrin_path_find" the source currencies stand between the two accounts, so that case
  // spells out its members; where they are left out, the accounts adjoin and the shared text fits.
  // "path_find" puts them after the amounts and ends with "Result":null. Options not given leave
  // no member behind, and a currency given twice is sent twice.
  const Case cases[] = {
      {"path_find with every option",
       [&] {
         return status(remote->PathFindCreate(source, destination, *fiveUsd, *sixUsd,
                                              std::vector{*currency}));
       },
       R"({"id":%d,"command":"path_find","subcommand":"create",)" + accounts +
           R"(,"destination_amount":)" + five + R"(,"send_max":)" + six +
           R"(,"source_currencies":[{"currency":"USD"}],"Result":null})"},
      {"path_find without options",
       [&] {
         return status(
             remote->PathFindCreate(source, destination, *drops, std::nullopt, std::nullopt));
       },
       R"({"id":%d,"command":"path_find","subcommand":"create",)" + accounts +
           R"(,"destination_amount":"1000","Result":null})"},
      {"tavrin_path_find with source currencies",
       [&] {
         return status(remote->TavrinPathFind(source, destination, *fiveUsd,
                                              std::vector{*currency, *currency}));
       },
       R"({"id":%d,"command":"tavrin_path_find","source_account":")" + source.String() +
           R"(","source_currencies":[{"currency":"USD"},{"currency":"USD"}],)"
           R"("destination_account":")" +
           destination.String() + R"(","destination_amount":)" + five + "}"},
      {"tavrin_path_find without",
       [&] { return status(remote->TavrinPathFind(source, destination, *drops, std::nullopt)); },
       R"({"id":%d,"command":"tavrin_path_find",)" + accounts + R"(,"destination_amount":"1000"})"},
  };
  for (const auto& c : cases) {
    auto s = c.call();
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    auto frame = sent().back();
    auto id = common::json::ToUint64(common::json::Parse(frame)->as_object().at("id"));
    EXPECT_EQ(frame, common::Sprintf(c.wire, *id)) << c.name;
  }

  auto created = remote->PathFindCreate(source, destination, *fiveUsd, std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->SourceAccount, source);
  EXPECT_EQ(created->DestinationAccount, destination);
  // Compared as text, which covers value, currency and issuer together.
  EXPECT_EQ(created->DestinationAmount.String(), fiveUsd->String());
  ASSERT_EQ(created->Alternatives.size(), 1u);
  EXPECT_EQ(created->Alternatives[0].SourceAmount.String(),
            data::NewAmount(int64_t{7000})->String());

  auto found = remote->TavrinPathFind(source, destination, *fiveUsd, std::nullopt);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->DestinationAccount, destination);
  EXPECT_EQ(found->DestinationCurrencies, (std::vector<std::string>{"USD", "TVZ"}));
  ASSERT_EQ(found->Alternatives.size(), 2u);
  EXPECT_EQ(found->Alternatives[0].SourceAmount.String(), sixUsd->String());
  ASSERT_EQ(found->Alternatives[0].PathsComputed.size(), 1u);
  // Three levels: the alternative's list of paths, the steps of one path, and the members of a
  // step.
  ASSERT_EQ(found->Alternatives[0].PathsComputed[0].size(), 1u);
  EXPECT_EQ(found->Alternatives[0].PathsComputed[0][0].Account, issuer);
  EXPECT_TRUE(found->Alternatives[0].PathsCanonical.empty());
  // An alternative without "paths_computed" is read as having no paths, not as an error.
  EXPECT_TRUE(found->Alternatives[1].PathsComputed.empty());

  // A path that does not read fails the command with the reading's error.
  sim_->server().Handle("tavrin_path_find", [&](const RequestContext&) -> Outcome {
    return boost::json::object{
        {"alternatives", boost::json::array{boost::json::object{{"source_amount", "1"},
                                                                {"paths_computed", "not paths"}}}}};
  });
  auto bad = remote->TavrinPathFind(source, destination, *drops, std::nullopt);
  ASSERT_FALSE(bad);
  // Only the start is compared: it names the member that failed, and the rest depends on what the
  // reading says about it.
  EXPECT_TRUE(
      bad.error().Message().starts_with("Client Error -1 json: cannot read \"paths_computed\""))
      << bad.error().Message();
}

// The members that follow from the caller's arguments, whatever the server makes of them.
TEST_F(RemoteTest, RequestsCarryWhatTheCallerAskedFor) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto account = accountOf(0x33), issuer = accountOf(0x77);
  std::string hash(64, 'c');
  data::Hash256 markerHash;
  markerHash.bytes.fill(0xDD);
  data::Asset usd{"USD", issuer.String()}, native{"TVZ", ""};
  struct Case {
    std::string name;
    std::function<void()> call;  // the outcome is beside the point
    std::string wire;            // %d is the command's id
  };
  // Begins with the quote that closes the command's name, so a case can put any name in front of
  // it, or none: for the relation type "owner" the name is empty.
  const std::string relationTail = R"(","type":"","account":")" + account.String() + "\",";
  // The selector "a09fAF" is taken as a hash with only six digits, so the letters decide and not
  // the length. In "12g" the g is no hexadecimal digit, which makes it a name. A relation sends
  // one ledger member only, without the empty ledger_hash that account_info adds beside an index.
  const Case cases[] = {
      {"freeze relation", [&] { (void)remote->Relation("freeze", account, "5"); },
       R"({"id":%d,"command":"account_relation)" + relationTail + R"("ledger_index":5})"},
      {"authorize relation", [&] { (void)remote->Relation("authorize", account, hash); },
       R"({"id":%d,"command":"account_relation)" + relationTail + R"("ledger_hash":")" + hash +
           "\"}"},
      {"other relation", [&] { (void)remote->Relation("owner", account, "closed"); },
       R"({"id":%d,"command":")" + relationTail + R"("ledger_index":"closed"})"},
      {"proposed transactions", [&] { (void)remote->Subscribe(false, false, true, false); },
       R"({"id":%d,"command":"subscribe","streams":["transactions_proposed"]})"},
      {"every stream", [&] { (void)remote->Subscribe(true, true, true, true); },
       R"({"id":%d,"command":"subscribe","streams":["ledger","transactions",)"
       R"("transactions_proposed","server"]})"},
      {"book offers in a ledger",
       [&] { (void)remote->BookOffers(account, boost::json::value(7), native, usd); },
       R"({"id":%d,"command":"book_offers","ledger_index":7,"taker":")" + account.String() +
           R"(","taker_pays":{"currency":"TVZ"},"taker_gets":{"currency":"USD","issuer":")" +
           issuer.String() + R"("},"limit":5000,"Result":null})"},
      {"ledger data after a marker", [&] { (void)remote->LedgerData(6, markerHash); },
       R"({"id":%d,"command":"ledger_data","ledger":6,"marker":")" + markerHash.String() + "\"}"},
      {"account info", [&] { (void)remote->AccountInfo(account); },
       R"({"id":%d,"command":"account_info","account":")" + account.String() +
           R"(","ledger_index":"validated","ledger_hash":""})"},
      // Selectors of every letter a hash may hold, and names that only look like one.
      {"hash selector", [&] { (void)remote->GetAccountInfo(account, "a09fAF"); },
       R"({"id":%d,"command":"account_info","account":")" + account.String() +
           R"(","ledger_hash":"a09fAF"})"},
      {"name selector", [&] { (void)remote->GetAccountInfo(account, "12g"); },
       R"({"id":%d,"command":"account_info","account":")" + account.String() +
           R"(","ledger_index":"12g","ledger_hash":""})"},
  };
  for (const auto& c : cases) {
    size_t before = sent().size();
    c.call();
    auto frames = sent();
    // Each call sends exactly one request and returns after its reply, even when the simulator
    // refuses the command, so the snapshot already holds the frame.
    ASSERT_EQ(frames.size(), before + 1) << c.name;
    auto id = common::json::ToUint64(common::json::Parse(frames.back())->as_object().at("id"));
    EXPECT_EQ(frames.back(), common::Sprintf(c.wire, *id)) << c.name;
  }
  // A transaction that does not encode is refused before anything is sent.
  data::Payment broken = payment(5);
  broken.Amount.reset();
  size_t before = sent().size();
  EXPECT_FALSE(remote->Submit(broken));
  EXPECT_EQ(sent().size(), before);
}

// Messages that are not a readable reply are logged and dropped; they neither answer a waiting
// command nor put a record on Incoming, and what follows them is read as usual.
TEST_F(RemoteTest, MessagesThatDoNotReadLeaveTheRestAlone) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  withholdLedgerClosed();
  ::testing::internal::CaptureStderr();
  auto waiting = std::async(std::launch::async, [&] { return remote->GetLedgerClosed(); });
  auto frames = sim_->server().WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  // The id is needed twice below: in a push that must not touch the waiting command, and in the
  // reply that completes it.
  uint64_t id = *common::json::ToUint64(common::json::Parse(frames[0].data)->as_object().at("id"));
  // The order matters. All the unreadable messages come before the good record and the reply, so
  // reading those two shows that the earlier ones did no harm. The third text has the waiting
  // command's id, but its type marks it as a push, so its unreadable status must not fail the
  // command.
  const std::string pushes[] = {
      "[1,2]",
      "7",
      // A pushed record whose envelope does not read, carrying the waiting command's id.
      common::Sprintf(R"({"id":%d,"type":"ledgerClosed","status":5})", id),
      // A pushed record whose members do not read.
      R"({"type":"ledgerClosed","ledger_index":"x"})",
      R"({"type":"ledgerClosed","ledger_index":5})",
      common::Sprintf(R"({"id":%d,"type":"response","status":"success",)"
                      R"("result":{"ledger_index":77}})",
                      id),
  };
  for (const auto& text : pushes) sim_->server().SendAll(common::net::MessageType::kText, text);
  // Returns once the last of the messages above has been routed, and with it all those before it.
  auto r = waiting.get();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Message();
  // The 77 comes from the written reply; the simulator's own answer was withheld.
  EXPECT_EQ((*r)->LedgerIndex, 77u);
  // Messages are routed in arrival order: the one good record came before the reply.
  ASSERT_EQ(remote->Incoming->Len(), 1u);
  auto record = remote->Incoming->Take();
  ASSERT_TRUE(record);
  ASSERT_TRUE(std::holds_alternative<LedgerStreamMsg>(*record));
  EXPECT_EQ(std::get<LedgerStreamMsg>(*record).LedgerSequence, 5u);
  // The list came first, then the scalar.
  auto list = log.find("] json: cannot read a list as a message\n");
  auto scalar = log.find("] json: cannot read a scalar as a message\n");
  ASSERT_NE(list, std::string::npos) << log;
  ASSERT_NE(scalar, std::string::npos) << log;
  EXPECT_LT(list, scalar) << log;
  // That line is for readable replies with no pending id, and none of these messages is one.
  EXPECT_EQ(log.find("Unexpected message"), std::string::npos) << log;
}

// A command is answered once: the line's end later fails only the commands still waiting.
TEST_F(RemoteTest, AnAnsweredCommandKeepsItsAnswerWhenTheLineEnds) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  // The test keeps the records itself, so their CommandError can be read after the Remote is gone.
  auto answered = std::make_shared<LedgerClosedCommand>();
  ASSERT_TRUE(remote->Run(answered));

  // Set up only after the first command has been answered, so the withheld reply is the second
  // command's.
  withholdLedgerClosed();
  ::testing::internal::CaptureStderr();
  auto refused = std::make_shared<LedgerClosedCommand>();
  size_t before = sent().size();
  auto waiting = std::async(std::launch::async, [&] { return remote->Run(refused); });
  ASSERT_EQ(sim_->server().WaitFrames(before + 1).size(), before + 1);
  // A reply without a "type" whose status does not read: it is matched by its id and fails the
  // command, unlike a push with the same id.
  sim_->server().SendAll(common::net::MessageType::kText,
                         common::Sprintf(R"({"id":%d,"status":5})", refused->Id));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // Once the Remote is gone its dispatcher has failed whatever was still waiting.
  remote.reset();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answered->CommandError);
  // Still the decoding error. Had the command been left among the waiting ones, the end of the
  // line would have replaced it with "Connection Closed".
  ASSERT_TRUE(refused->CommandError);
  // The Message member is the bare text; the "Client Error -1" in front appears only when the
  // whole error is printed.
  EXPECT_EQ(refused->CommandError->Message,
            "json: cannot read \"status\": want string, got number");
}

// A stream of pages leaves out the entries that do not decode, and ends at the first command
// that fails, without asking again.
TEST_F(RemoteTest, StreamsOfPagesSkipWhatDoesNotReadAndEndOnAnError) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  data::AccountRoot root;
  root.Account = accountOf(0x31);
  root.Sequence = 0x31;
  root.Balance = *data::NewNativeValue(1000);
  root.Flags = data::LedgerEntryFlag(0);
  root.OwnerCount = 0;
  auto raw = data::Raw(root);
  ASSERT_TRUE(raw) << raw.error().Message();
  auto hex = common::HexEncode(raw->body);
  // As with the other binary pages, the last 64 digits are the entry's index and the rest its
  // data.
  std::string index = hex.substr(hex.size() - 64), body = hex.substr(0, hex.size() - 64);
  // Switches both handlers from pages to errors between the two halves of the test.
  std::atomic<bool> fail{false};
  sim_->server().Handle("ledger_data", [&](const RequestContext&) -> Outcome {
    if (fail) return CommandError{"lgrNotFound", 21, "ledgerNotFound"};
    // The two bad entries fail at different steps, the hexadecimal and the decoding, and stand
    // before the good one, so the rest of the page must still be read after each failure.
    boost::json::array state{
        boost::json::object{{"data", "ZZ"}, {"index", index}},    // not hexadecimal
        boost::json::object{{"data", "0011"}, {"index", index}},  // not an entry
        boost::json::object{{"data", body}, {"index", index}}};
    return boost::json::object{{"state", std::move(state)}};
  });
  sim_->server().Handle("account_tx", [&](const RequestContext&) -> Outcome {
    if (fail) return CommandError{"lgrIdxsInvalid", 57, "Ledger indexes invalid."};
    return boost::json::object{{"transactions", boost::json::array{}}};
  });
  ::testing::internal::CaptureStderr();
  auto pages = remote->StreamLedgerData(9);
  std::vector<data::LedgerEntrySlice> got;
  while (auto page = pages->Take()) got.push_back(std::move(*page));
  // One page holding one entry: the bad entries are left out without leaving gaps in the list.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  const auto* read = dynamic_cast<const data::AccountRoot*>(got[0][0].get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read->Sequence, 0x31u);

  // A page size of 0 leaves the limit out; the range goes as given.
  auto txs = remote->AccountTx(accountOf(0x11), 0, 3, 9);
  while (txs->Take()) ADD_FAILURE() << "no transaction was listed";
  EXPECT_TRUE(sent().back().ends_with(R"("ledger_index_min":3,"ledger_index_max":9})"))
      << sent().back();

  fail = true;
  size_t before = sent().size();
  pages = remote->StreamLedgerData(9);
  // The queue closes without having carried a page, so to the taker a failed stream looks like an
  // empty one. The reason is found only in the log.
  EXPECT_FALSE(pages->Take());
  txs = remote->AccountTx(accountOf(0x11), 5, 3, 9);
  EXPECT_FALSE(txs->Take());
  std::string log = ::testing::internal::GetCapturedStderr();
  // One request for each stream: a command that fails is not tried again.
  EXPECT_EQ(sent().size(), before + 2);
  EXPECT_NE(log.find("] lgrNotFound 21 ledgerNotFound\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] lgrIdxsInvalid 57 Ledger indexes invalid.\n"), std::string::npos) << log;
}

// The commands against the simulator's own ledgers: accounts funded at the start, transactions
// generated into every ledger, and a payment submitted through the Remote.
class RemoteOnGeneratedStateTest : public RemoteTest {
 protected:
  // Enough holders of the issuer's currency that its lines take two pages of 400.
  static constexpr uint32_t kAccounts = 405;

  // Replaces the fixture's SetUp and does not call it, so only this simulator, with its generated
  // ledgers, is started.
  void SetUp() override {
    chainsim::Scenario scenario;
    scenario.ledgers = 4;
    scenario.accounts = kAccounts;
    scenario.txsPerLedger = 5;
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, scenario);
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }
};

TEST_F(RemoteOnGeneratedStateTest, CommandsReadTheSimulatorsLedgers) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto& chain = sim_->chain();
  uint32_t latest = chain.Latest();
  // States read straight from the simulator, to compare with what comes over the line. Ledger 2 is
  // included because a past ledger may hold other balances than the newest.
  auto state = chain.StateAt(latest), atTwo = chain.StateAt(2);
  ASSERT_TRUE(state && atTwo);

  // account_info at the validated ledger and at ledger 2.
  auto holder = chainsim::AccountAddress(3);
  auto info = remote->AccountInfo(holder);
  ASSERT_TRUE(info) << info.error().Message();
  // AccountInfo asks for "validated", which here is the newest ledger.
  EXPECT_EQ(info->LedgerSequence, latest);
  EXPECT_EQ(info->AccountData.Balance->String(), state->Root(holder)->Balance->String());
  EXPECT_EQ(*info->AccountData.Sequence, *state->Root(holder)->Sequence);
  // The selector "2" goes out as the number 2, so the reply describes that ledger and not the
  // newest.
  auto early = remote->GetAccountInfo(holder, "2");
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ((*early)->Result.LedgerSequence, 2u);
  EXPECT_EQ((*early)->Result.AccountData.Balance->String(), atTwo->Root(holder)->Balance->String());
  auto unknown = remote->AccountInfo(accountOf(0x5A));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("actNotFound ")) << unknown.error().Message();

  // The issuer's lines come on two pages, both read from the first page's ledger.
  auto issuer = chainsim::AccountAddress(0);
  size_t before = sent().size();
  auto lines = remote->AccountLines(issuer, std::nullopt);
  ASSERT_TRUE(lines) << lines.error().Message();
  auto want = state->Lines(issuer);
  ASSERT_EQ(lines->Lines.size(), want.size());
  // More than the limit of 400, or the listing would fit on one page and the paging would not be
  // exercised.
  ASSERT_GT(want.size(), 400u);
  // Account and balance joined into one text. The two listings are compared as multisets, since
  // the client sorts its lines and the simulator's order may differ; a line lost or doubled at the
  // page border would still show.
  auto key = [](const data::AccountLine& l) { return l.Account.String() + l.Balance.String(); };
  std::multiset<std::string> got, expected;
  for (const auto& l : lines->Lines) got.insert(key(l));
  for (const auto& l : want) expected.insert(key(l));
  EXPECT_EQ(got, expected);
  // The order is checked on its own here, by currency only.
  for (size_t i = 1; i < lines->Lines.size(); ++i) {
    EXPECT_LE(lines->Lines[i - 1].Currency.String(), lines->Lines[i].Currency.String());
  }
  auto frames = sent();
  ASSERT_EQ(frames.size(), before + 2);
  // No ledger was asked for, yet the second request names one: the ledger of the first reply.
  EXPECT_TRUE(frames[before + 1].find(common::Sprintf(R"("ledger_index":%d,"marker":")", latest)) !=
              std::string::npos)
      << frames[before + 1];

  auto offers = remote->AccountOffers(chainsim::AccountAddress(1), boost::json::value(latest));
  ASSERT_TRUE(offers) << offers.error().Message();
  auto wantOffers = state->Offers(chainsim::AccountAddress(1));
  ASSERT_EQ(offers->Offers.size(), wantOffers.size());
  // Makes sure the loop below compares something; two empty lists would pass without testing
  // anything.
  ASSERT_FALSE(wantOffers.empty());
  for (size_t i = 0; i < wantOffers.size(); ++i) {
    // Compared position by position, so the order must agree as well as the content.
    EXPECT_EQ(offers->Offers[i].Sequence, wantOffers[i].Sequence);
  }

  // A generated transaction by hash, and its ledger.
  auto ledger = remote->Ledger(latest, true);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  auto served = chain.ByIndex(latest);
  ASSERT_TRUE(served);
  ASSERT_EQ(ledger->Ledger.Transactions.size(), served->Transactions.size());
  ASSERT_FALSE(served->Transactions.empty());
  auto hash = served->Transactions[0].GetHash();
  auto tx = remote->Tx(hash);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_TRUE(tx->Validated);
  EXPECT_EQ(tx->TransactionWithMetaData.LedgerSequence, latest);
  // The record's hash has to be the one asked for, which ties the reply to the request.
  EXPECT_EQ(tx->TransactionWithMetaData.GetHash(), hash);
  EXPECT_EQ(tx->TransactionWithMetaData.MetaData.TransactionResult,
            chain.Tx(hash)->MetaData.TransactionResult);
}

TEST_F(RemoteOnGeneratedStateTest, SubmittedPaymentsReachTheNextLedger) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  auto& chain = sim_->chain();
  auto sender = chainsim::AccountAddress(2), receiver = chainsim::AccountAddress(3);
  auto start = chain.StateAt(chain.Latest());
  ASSERT_TRUE(start);
  // The sender's next sequence. The first payment must use exactly this number to be applied.
  uint32_t sequence = *start->Root(sender)->Sequence;
  auto key = chainsim::AccountSeed(2).Key(crypto::KeyType::ECDSA);
  ASSERT_TRUE(key);
  // Signing comes last because the signature covers the other members; a member changed after it
  // would make the signature wrong.
  auto signedPayment = [&](uint32_t seq, int64_t drops) {
    data::Payment p;
    p.Account = sender;
    p.Destination = receiver;
    p.Amount = *data::NewAmount(drops);
    p.Fee = data::NewAmount(int64_t{12})->value;
    p.Sequence = seq;
    p.Flags = data::TransactionFlag(0);
    EXPECT_TRUE(data::Sign(p, **key, 0));
    return p;
  };

  auto first = signedPayment(sequence, 1'000'000);
  auto submitted = remote->Submit(first);
  ASSERT_TRUE(submitted) << submitted.error().Message();
  EXPECT_EQ(submitted->EngineResult, data::tesSUCCESS);
  // The reply returns the blob it was given, so this compares the bytes that arrived with the
  // bytes that were signed.
  EXPECT_EQ(submitted->TxBlob, common::HexEncode(data::Raw(first)->body));

  // Batched behind it: the next sequence is taken, a repeat is past, a gap is ahead.
  auto second = signedPayment(sequence + 1, 2'000'000), repeat = signedPayment(sequence, 5),
       ahead = signedPayment(sequence + 9, 5);
  // With s as the starting sequence, s is used up by the first payment. The batch sends s + 1,
  // which is next, s again, which is past, and s + 9, which leaves a gap.
  const data::Transaction* batch[] = {&second, &repeat, &ahead};
  auto results = remote->SubmitBatch(batch);
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), 3u);
  // All three entries are present, since a result such as tefPAST_SEQ is a normal answer to submit
  // and not a failed command.
  ASSERT_TRUE((*results)[0] && (*results)[1] && (*results)[2]);
  EXPECT_EQ((*results)[0]->EngineResult, data::tesSUCCESS);
  EXPECT_EQ((*results)[1]->EngineResult, data::tefPAST_SEQ);
  EXPECT_EQ((*results)[2]->EngineResult, data::terPRE_SEQ);

  // The payments count as validated, and Tx can give their ledger, only after a ledger has closed
  // over them.
  uint32_t closed = sim_->CloseLedger();
  for (const auto* payment : {&first, &second}) {
    auto tx = remote->Tx(payment->GetHash());
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(tx->TransactionWithMetaData.LedgerSequence, closed);
    EXPECT_EQ(tx->TransactionWithMetaData.MetaData.TransactionResult, data::tesSUCCESS);
  }
  auto after = remote->AccountInfo(receiver);
  ASSERT_TRUE(after) << after.error().Message();
  auto was = start->Root(receiver)->Balance->Num();
  auto now = chain.StateAt(closed)->Root(receiver)->Balance->Num();
  EXPECT_EQ(after->AccountData.Balance->Num(), now);
  // The two payments bring 1,000,000 + 2,000,000 = 3,000,000. It is a lower bound because
  // generated transactions go into the same ledger and may pay the receiver too.
  EXPECT_GE(now, was + 3'000'000);
  auto afterSender = remote->AccountInfo(sender);
  ASSERT_TRUE(afterSender);
  // Each applied payment raises the sender's sequence by one, so two raise it by at least 2;
  // generated transactions may raise it further.
  EXPECT_GE(*afterSender->AccountData.Sequence, sequence + 2);
}

// A ledger's transactions come back in their order in the ledger, however the server lists them.
TEST_F(RemoteOnGeneratedStateTest, ALedgersTransactionsComeInTheirOrder) {
  auto remote = connect();
  ASSERT_TRUE(remote);
  uint32_t latest = sim_->chain().Latest();
  auto served = sim_->chain().ByIndex(latest);
  ASSERT_TRUE(served);
  // With fewer than two transactions, reversing the list would change nothing.
  ASSERT_GT(served->Transactions.size(), 1u);
  // Asks the simulator directly, not through the Remote, for the reply it would give, so that the
  // reply can be changed and served again.
  auto reply = sim_->server().Dispatch(boost::json::object{
      {"command", "ledger"}, {"ledger_index", latest}, {"transactions", true}, {"expand", true}});
  auto* result = std::get_if<boost::json::object>(&reply);
  ASSERT_NE(result, nullptr);
  // A reference into the reply, so the reversal below changes the reply itself.
  auto& listed = result->at("ledger").as_object().at("transactions").as_array();
  ASSERT_EQ(listed.size(), served->Transactions.size());
  std::reverse(listed.begin(), listed.end());
  // The handler gets a copy of the changed reply and serves it for any ledger request.
  sim_->server().Handle(
      "ledger", [reversed = *result](const RequestContext&) -> Outcome { return reversed; });
  auto ledger = remote->Ledger(latest, true);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  const auto& txs = ledger->Ledger.Transactions;
  ASSERT_EQ(txs.size(), served->Transactions.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    // The index in the metadata gives the place in the ledger, counted from 0. After sorting,
    // position and index must agree although the reply listed them backwards.
    EXPECT_EQ(txs[i].MetaData.TransactionIndex, i);
    EXPECT_EQ(txs[i].GetHash(), served->Transactions[i].GetHash()) << i;
  }
}

}  // namespace
}  // namespace chain::websockets
