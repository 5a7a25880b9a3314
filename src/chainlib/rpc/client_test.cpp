/*
 * Drives the RPC client end to end: each fixture test sets a canned reply with answer(), calls the
 * client, then checks the body that arrived, the returned code and error, and the lines written to
 * the log. The loopback server's handler and the log sink share their records with the test body
 * under one mutex, so a reply has to be set before the call that should receive it. The
 * ResultRecords tests skip HTTP and hand a filled envelope straight to ReadResult. The last
 * fixture adds a chain simulator to the same setup, so account queries, a submission and a ledger
 * close run against real ledger state.
 */
#include "chainlib/rpc/client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>

#include "chain/data/codec.h"
#include "chain/data/json.h"
#include "chain/data/sign.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/bytes.h"
#include "common/chan.h"
#include "common/net/ws.h"
#include "common/plainlog.h"

namespace chainlib::rpc {
namespace {

namespace data = chain::data;

// A loopback HTTP endpoint that records each posted body and answers with the test's reply.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug trace goes to this test's own folder.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id make the folder unique, so tests running in parallel processes
    // do not write into, or remove, each other's trace.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("rpc_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);

    common::net::ServerHandlers h;
    // The handler captures this and takes mu_ because it shares the lists and the reply with the
    // test body.
    h.onHttp = [this](const common::net::HttpRequest& req) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      // An empty entry is pushed first and overwritten if the header turns up, so contentTypes_
      // gains one entry per request and keeps the same indexes as bodies_.
      contentTypes_.push_back("");
      for (const auto& [name, value] : req.header) {
        if (name == "Content-Type") contentTypes_.back() = value;
      }
      return reply_;
    };
    // Port 0 lets the system pick a free port, which is why the address is built afterwards from
    // Port().
    auto server = common::net::WsServer::Listen(io_, "127.0.0.1", 0, h);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/";
    // The sink is process-wide and captures this. It copies each line into a string, because the
    // view need not outlive the call.
    common::SetPlainLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(line);
    });
  }

  void TearDown() override {
    // The sink is cleared before the fixture goes away, since a later log line would otherwise
    // reach a destroyed object.
    common::SetPlainLogOutput(nullptr);
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
  }

  // The reply stays in force for each following request until the next answer(), so a test that
  // makes several calls with one reply sets it once.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = common::net::HttpResponse{status, "application/json", std::move(body)};
  }

  // Returns a copy made under the lock, so the caller can compare it without holding mu_. Gives ""
  // when no request has arrived yet.
  std::string lastBody() {
    std::lock_guard lock(mu_);
    return bodies_.empty() ? "" : bodies_.back();
  }

  // Declared before server_, which was started on it: members are destroyed in reverse order, so
  // the server goes first.
  common::net::IoThreads io_{1};
  std::unique_ptr<common::net::WsServer> server_;
  std::string url_;
  std::filesystem::path dir_;
  std::mutex mu_;
  common::net::HttpResponse reply_;                          // Guarded by mu_.
  std::vector<std::string> bodies_, contentTypes_, logged_;  // Guarded by mu_.
};

// A signed-looking payment's JSON, with odd spacing kept as the server sent it.
std::string paymentJSON(const std::string& hash, const std::string& memos = "") {
  // Fixed byte patterns give two distinct, repeatable addresses without needing keys. Nothing here
  // is signed.
  data::Account from, to;
  from.bytes.fill(0x11);
  to.bytes.fill(0x22);
  // `memos` is pasted in as raw member text and must bring its own leading comma. The spaces
  // around the first colon would disappear if the text were parsed and written out again, which
  // lets callers detect that.
  return common::Sprintf(R"({"Account" : "%s","Amount":"1000","Destination":"%s","Fee":"10",)"
                         R"("Sequence":9,"TransactionType":"Payment"%s,"hash":"%s"})",
                         from.String(), to.String(), memos, hash);
}

TEST_F(ClientTest, BodiesGoOutExactly) {
  answer(200, R"({"result":{"status":"success"}})");
  Client client(url_);
  Response envelope;
  // With no parameter text the body carries the default list [{}]. This overload builds the body
  // as text, with a space after the comma.
  auto [code, s] = client.Do("account_info", std::nullopt, envelope);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(code, 200);
  EXPECT_EQ(lastBody(), R"({"method":"account_info", "params":[{}]})");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(contentTypes_.back(), "application/json");
  }

  // The caller's text is already a whole list and goes in unchanged, so no second pair of brackets
  // appears in the body.
  auto [code2, s2] = client.Do("ledger", std::string_view(R"([{"ledger_index":5}])"), envelope);
  ASSERT_TRUE(s2);
  EXPECT_EQ(lastBody(), R"({"method":"ledger", "params":[{"ledger_index":5}]})");

  Result result;
  // A JSON value takes the other overload, which wraps it in a one-element list. This body has no
  // space after the comma, unlike the text form above, and the exact comparison below pins both
  // forms.
  auto [code3, s3] =
      client.Do("account_info", boost::json::value(boost::json::object{{"account", "x"}}), result);
  ASSERT_TRUE(s3);
  EXPECT_EQ(lastBody(), R"({"method":"account_info","params":[{"account":"x"}]})");
  EXPECT_EQ(result.Status, "success");
  EXPECT_EQ(client.String(), "JSON-RPC via " + url_);
}

// Covers the error text for a refused result, for an HTTP status other than 200, and for a
// connection that cannot be made.
TEST_F(ClientTest, FailuresGiveTheirTexts) {
  Client client(url_);
  struct Case {
    std::string name;
    int status;
    std::string body;
    int code;
    std::string error;
  };
  // The message and the exception are joined by one space and two more precede the parenthesis,
  // whether or not there is an exception. With message "m" and no exception that gives "m", three
  // spaces, "(Request: "; with exception "x" it gives "m x", two spaces, "(Request: ".
  const Case cases[] = {
      {"error result", 200,
       R"({"result":{"status":"error","error":"actNotFound","error_message":"Account not found.",)"
       R"("request":{"command":"account_info"}}})",
       200,
       "POST account_info to " + url_ +
           " returned actNotFound: Account not found.   (Request: {\"command\":\"account_info\"})"},
      // The echoed request stands in the error as the server wrote it, spacing and numbers kept.
      {"request echoed with spaces", 200,
       R"({"result":{"status":"error","error":"e","error_message":"m",)"
       R"("request" : {"command": "account_info", "ledger_index": 1.0, "strict": true}}})",
       200,
       "POST account_info to " + url_ +
           R"( returned e: m   (Request: {"command": "account_info", "ledger_index": 1.0, )"
           R"("strict": true}))"},
      {"with exception", 200,
       R"({"result":{"status":"error","error":"e","error_message":"m","error_exception":"x"}})",
       200, "POST account_info to " + url_ + " returned e: m x  (Request: )"},
      {"server error", 500, "not even JSON", 500, "500 Internal Server Error"},
      // Only a 200 reply is read, whatever its body says.
      {"not found", 404, R"({"result":{"status":"success"}})", 404, "404 Not Found"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    Response envelope;
    auto [code, s] = client.Do("account_info", std::nullopt, envelope);
    EXPECT_EQ(code, c.code) << c.name;
    // Has to stop the test here, because the next line reads error(), which needs a failed status.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
  }

  // Nothing listening: no status, and the address in the error.
  auto url = url_;
  // Stopping the server frees its port, so a new client using the copied address finds no listener
  // there.
  server_->Stop();
  server_.reset();
  Response envelope;
  auto [code, s] = Client(url).Do("account_info", std::nullopt, envelope);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(s);
  // The comparison ends at "dial tcp", leaving the rest of the cause free to differ between
  // systems.
  EXPECT_TRUE(s.error().Message().starts_with("POST " + url + ": dial tcp")) << s.error().Message();
}

// A reply read into any record: a member (or the reply itself) of the wrong kind is also logged,
// other reading errors are not.
TEST_F(ClientTest, ReadingErrorsOfTheWrongKindAreLogged) {
  Client client(url_);
  struct Case {
    std::string body;
    // Chooses the overload under test: true reads into the bare envelope, false goes through the
    // template that decodes the result into a record.
    bool intoResponse;
    std::string error;
    bool logged;
  };
  // Decoding comes before the status check, so {"status":5} is reported as a wrong kind and not as
  // an unsuccessful result. An empty `error`, as in the "not JSON" row, means that the message
  // itself is not compared.
  const Case cases[] = {
      {R"({"result":{"status":5}})", false, R"(json: cannot read "status": want string)", true},
      {R"({"result":[1]})", false, "json: cannot read a list as an object", true},
      {R"({"result":{"status":"success","engine_result":7}})", false,
       R"(json: cannot read "engine_result": want string)", true},
      {R"({"result":{"status":"success"},"validated":"yes"})", true,
       R"(json: cannot read "validated": want bool)", true},
      // The reply as a whole of the wrong kind, read into either.
      {R"([{"result":{"status":"success"}}])", true, "json: cannot read a list as an object", true},
      {R"("success")", false, "json: cannot read a scalar as an object", true},
      {"not JSON", false, "", false},
  };
  for (const auto& c : cases) {
    {
      // The lock lives in its own block because answer() takes mu_ again and std::mutex is not
      // recursive. Holding it across the call would also block the server's handler while the
      // client waits for the reply.
      std::lock_guard lock(mu_);
      logged_.clear();
    }
    answer(200, c.body);
    // Declared outside the branches so that both overloads go through the same checks below.
    std::pair<int, common::Status> got;
    if (c.intoResponse) {
      Response envelope;
      got = client.Do("submit", std::nullopt, envelope);
    } else {
      ResultSubmit result;
      got = client.Do("submit", std::nullopt, result);
    }
    EXPECT_EQ(got.first, 200) << c.body;
    ASSERT_FALSE(got.second) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(got.second.error().Message(), c.error) << c.body;
    }
    // Held until the end of this iteration; the `continue` releases it as well, before the next
    // round locks again.
    std::lock_guard lock(mu_);
    if (!c.logged) {
      EXPECT_TRUE(logged_.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(logged_.size(), 1u) << c.body;
    // Searches within the line instead of comparing it whole, so anything the logger puts around
    // the message does not matter.
    EXPECT_NE(logged_[0].find("Failed to unmarshal RPC response! " + c.error), std::string::npos)
        << logged_[0];
  }
}

// Checks that the engine result, and not the reply's status, decides whether a submission failed.
TEST_F(ClientTest, SubmitOutcomes) {
  std::string hash(64, 'C');
  Client client(url_);
  struct Case {
    std::string engineResult;
    std::string error;  // "" for none
    std::string logged;
  };
  // The three rows are the three outcomes: success is silent, a "tec" code is logged but gives no
  // error, and another code is both logged and returned as an error. The logged text stops at
  // "type: Payment", the start of the transaction's String().
  const Case cases[] = {
      {"tesSUCCESS", "", ""},
      {"tecPATH_DRY", "", "Tentative tecPATH_DRY (said): type: Payment"},
      {"temMALFORMED", "Transaction " + hash + " failed with temMALFORMED said",
       "Submit failed temMALFORMED (said): type: Payment"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      logged_.clear();
    }
    // The status is "success" in each row, so the status check passes and any error must come from
    // engine_result.
    answer(200, common::Sprintf(R"({"result":{"status":"success","engine_result":"%s",)"
                                R"("engine_result_message":"said","tx_blob":"12AB","tx_json":%s}})",
                                c.engineResult, paymentJSON(hash)));
    auto [result, s] = client.Submit("12AB");
    EXPECT_EQ(lastBody(), R"({"method":"submit","params":[{"tx_blob":"12AB","fail_hard":true}]})");
    // The record is filled even when Submit gives an error, so a caller can still read the engine
    // result.
    EXPECT_EQ(result.Engine_result, c.engineResult);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
    std::lock_guard lock(mu_);
    if (c.logged.empty()) {
      EXPECT_TRUE(logged_.empty());
    } else {
      ASSERT_EQ(logged_.size(), 1u);
      EXPECT_NE(logged_[0].find(c.logged), std::string::npos) << logged_[0];
    }
  }
}

TEST_F(ClientTest, TransactionResultsKeepTheirTextAndMemos) {
  std::string hash(64, 'D');
  // Memo data "aa" and "bb" in hexadecimal.
  std::string tx =
      paymentJSON(hash, R"(,"Memos":[{"Memo":{"MemoData":"6161"}},{"Memo":{"MemoData":"6262"}}])");
  // The extra blanks before and after the transaction lie outside its value. Json() must drop
  // these, yet keep the odd spacing inside the object.
  answer(200, R"({"result":{"status":"success","engine_result":"tesSUCCESS","tx_json":  )" + tx +
                  R"(  }})");
  Client client(url_);
  auto [result, s] = client.Submit("00");
  ASSERT_TRUE(s) << s.error().Message();
  const auto& t = result.Tx_json;
  EXPECT_EQ(t.Json(), tx);
  // Memos count from 0: Memo(1) is the second one, whose data 6262 decodes to "bb". Memo(2) is one
  // past the end and gives false instead of failing.
  EXPECT_EQ(t.Memo(1), (std::pair<std::string, bool>{"bb", true}));
  EXPECT_EQ(t.Memo(2), (std::pair<std::string, bool>{"", false}));
  // The reply has neither "validated" nor "meta". An absent flag counts as not validated, so a
  // tesSUCCESS engine result alone does not make the transaction succeeded.
  EXPECT_FALSE(t.IsValidated());
  EXPECT_FALSE(t.Succeeded());
  // Payment() reads the kept raw text a second time, as the specific record, so this also shows
  // that the text is still complete JSON.
  auto p = t.Payment();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Sequence, 9u);
  EXPECT_EQ(t.String(),
            "type: Payment account: " + p->Account.String() + " sequence: 9 hash: " + hash + " ");
}

// Every record that holds the status members keeps the echoed request as the server wrote it.
TEST(ResultRecords, KeepTheEchoedRequestText) {
  // The doubled space and the trailing zero of 1.50 would be lost if the request were parsed and
  // serialized again.
  const std::string request = R"({"command": "account_info",  "ledger_index": 1.50})";
  Response envelope;
  envelope.Result = R"({"status":"error", "request" :  )" + request + "}";
  Result plain;
  TxResult tx;
  ResultSubmit submit;
  AccountInfoResult info;
  // The status here is "error", yet reading succeeds: ReadResult decodes and leaves judging the
  // status to the client.
  ASSERT_TRUE(ReadResult(envelope, plain));
  ASSERT_TRUE(ReadResult(envelope, tx));
  ASSERT_TRUE(ReadResult(envelope, submit));
  ASSERT_TRUE(ReadResult(envelope, info));
  EXPECT_EQ(plain.Request, request);
  EXPECT_EQ(tx.Result.Request, request);
  EXPECT_EQ(submit.Result.Request, request);
  EXPECT_EQ(info.Result.Request, request);

  // A null request reads as empty text, the same as a missing one, not as the four letters "null".
  envelope.Result = R"({"status":"error","request":null})";
  Result none;
  ASSERT_TRUE(ReadResult(envelope, none));
  EXPECT_EQ(none.Request, "");
}

// A transaction succeeded only when it is validated and its metadata's result is tesSUCCESS.
TEST(ResultRecords, SucceededNeedsValidationAndSuccess) {
  struct Case {
    std::string members;
    bool succeeded;
  };
  const std::string meta =
      R"("meta":{"AffectedNodes":[],"TransactionIndex":0,"TransactionResult":"%s"})";
  // The rows drop one condition at a time: flag false, flag missing, a "tec" result, and no
  // metadata at all. Just the first row meets both conditions.
  const Case cases[] = {
      {common::Sprintf(meta, "tesSUCCESS") + R"(,"validated":true)", true},
      {common::Sprintf(meta, "tesSUCCESS") + R"(,"validated":false)", false},
      {common::Sprintf(meta, "tesSUCCESS"), false},
      {common::Sprintf(meta, "tecPATH_DRY") + R"(,"validated":true)", false},
      {R"("validated":true)", false},
  };
  for (const auto& c : cases) {
    Response envelope;
    envelope.Result = R"({"status":"success",)" + c.members + "}";
    TxResult tx;
    ASSERT_TRUE(ReadResult(envelope, tx)) << c.members;
    EXPECT_EQ(tx.Succeeded(), c.succeeded) << c.members;
  }
}

// An account's balance is an unsigned decimal number inside a string; one that is signed or does
// not fit 64 bits is a reading error, not a wrapped number.
TEST(ResultRecords, AccountBalanceIsAnUnsignedDecimalText) {
  struct Case {
    std::string balance;
    // Without a value, reading must fail.
    std::optional<uint64_t> read;
  };
  // 18446744073709551615 is the largest 64-bit value and must be read exactly; one more must be
  // refused, not wrapped to 0. The row of twenty nines has the same number of digits, so counting
  // digits would not catch it. A leading plus and an empty string are refused too, though some
  // standard number parsers let them pass.
  const Case cases[] = {
      {"18446744073709551615", 18446744073709551615u},
      {"0", 0},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Response envelope;
    envelope.Result = R"({"status":"success","account_data":{"Balance":")" + c.balance + R"("}})";
    AccountInfoResult info;
    auto read = ReadResult(envelope, info);
    if (c.read) {
      ASSERT_TRUE(read) << c.balance << ": " << read.error().Message();
      EXPECT_EQ(info.Account_data.Balance, *c.read);
    } else {
      ASSERT_FALSE(read) << c.balance;
      EXPECT_EQ(read.error().Message(),
                R"(json: cannot read "Balance": want a decimal number in a string)");
    }
  }
}

TEST_F(ClientTest, RequestGivesTheEnvelopeWhateverTheStatus) {
  Client client(url_);
  answer(200, R"({"result":{"status":"success","ledger_index":4},"validated":true})");
  const boost::json::value params[] = {boost::json::object{{"ledger_index", 4}}};
  auto [ok, s] = client.Request("ledger", params);
  ASSERT_TRUE(s) << s.error().Message();
  // The envelope is optional, so its presence is checked before it is dereferenced.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->IsValidated());
  EXPECT_EQ(ok->ResultString(), R"({"status":"success","ledger_index":4})");
  // Indenting rewrites the spacing, so this text differs from ResultString(), which keeps the
  // server's own.
  EXPECT_EQ(ok->String(),
            "{\n\t\"result\": {\n\t\t\"status\": \"success\",\n\t\t\"ledger_index\": 4\n\t},\n"
            "\t\"validated\": true\n}");
  EXPECT_EQ(lastBody(), R"({"method":"ledger","params":[{"ledger_index":4}]})");

  // Without a "validated" member the envelope's text still names it, as null.
  answer(200, R"({"result":{"status":"success"}})");
  auto [plain, p] = client.Request("ledger", params);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->IsValidated());
  EXPECT_EQ(plain->String(),
            "{\n\t\"result\": {\n\t\t\"status\": \"success\"\n\t},\n"
            "\t\"validated\": null\n}");

  // Unlike Do, which stops at "404 Not Found", Request reads the body of a 404, so the error comes
  // from the result's own members. The number 4e0 shows that the echoed request is again kept as
  // written.
  answer(404, R"({"result":{"status":"error","error":"lgrNotFound","error_message":"none",)"
              R"("request": {"ledger_index": 4e0}}})");
  auto [missing, e] = client.Request("ledger", params);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode(), 404);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "POST ledger to " + url_ +
                R"( returned lgrNotFound: none   (Request: {"ledger_index": 4e0}))");

  // A member given twice counts with its last value, as the parsed reply has it: the result's
  // text and its status come from the same member.
  answer(200, R"({"result":{"status":"error","error":"e"},"result":{"status":"success","x":1}})");
  // Taking the text from the first "result" and the status from the second, or the reverse, would
  // pair a success with the wrong data. Here both must come from the second.
  auto [twice, t] = client.Request("ledger", params);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(t) << t.error().Message();
  EXPECT_EQ(twice->ResultString(), R"({"status":"success","x":1})");

  // A 200 reply whose result is not "success" is an error too, with the envelope.
  answer(200, R"({"result":{"status":"error","error":"e","error_message":"m"}})");
  auto [refused, r] = client.Request("ledger", params);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StatusCode(), 200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "POST ledger to " + url_ + " returned e: m   (Request: )");

  // A "validated" member that is not a boolean is a reading error, with the envelope.
  answer(200, R"({"result":{"status":"success"},"validated":"yes"})");
  auto [unread, u] = client.Request("ledger", params);
  ASSERT_TRUE(unread);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), R"(json: cannot read "validated": want bool)");

  // An exact "result" member is the result, whatever another key differing only in letter case
  // holds.
  answer(200, R"({"Result":{"status":"error"},"result":{"status":"success","y":2}})");
  // The differently cased key comes first and holds an error, so a lookup that took the first
  // match ignoring case would fail this call.
  auto [exact, x] = client.Request("ledger", params);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(x) << x.error().Message();
  EXPECT_EQ(exact->ResultString(), R"({"status":"success","y":2})");

  // An address that cannot be posted to, unreachable or not parsing, gives no envelope and the
  // method and address before the cause.
  for (const std::string url : {"http://127.0.0.1:1/", "::no url"}) {
    // With no reply there is no envelope either, which sets this failure apart from the refused
    // results above. The error's opening also differs from the "POST URL: " that Do gives when it
    // cannot connect.
    auto [none, failed] = Client(url).Request("ledger", params);
    EXPECT_FALSE(none) << url;
    ASSERT_FALSE(failed) << url;
    EXPECT_TRUE(failed.error().Message().starts_with("tavrin rpc ledger " + url + ": "))
        << failed.error().Message();
  }
}

// The client against the simulator's own JSON-RPC endpoint and ledgers.
class ClientOnSimulatorTest : public ClientTest {
 protected:
  // The base setup still runs, for the trace folder and the log sink. Its loopback server starts
  // as well, but the test below talks to simUrl_.
  void SetUp() override {
    ClientTest::SetUp();
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    simUrl_ = "http://127.0.0.1:" + std::to_string(sim_->server().Port()) + "/";
  }

  // A payment of account 2's, signed with its test key, as upper-case hex.
  std::string signedPayment(uint32_t sequence, int64_t drops, data::Hash256& hash) {
    data::Payment p;
    p.Account = chainsim::AccountAddress(2);
    p.Destination = chainsim::AccountAddress(3);
    p.Amount = *data::NewAmount(drops);
    p.Fee = data::NewAmount(int64_t{12})->value;
    p.Sequence = sequence;
    p.Flags = data::TransactionFlag(0);
    auto key = chainsim::AccountSeed(2).Key(chain::crypto::KeyType::ECDSA);
    // EXPECT is used throughout this helper because the ASSERT macros return without a value and
    // so do not compile in a function that returns a string.
    EXPECT_TRUE(key);
    EXPECT_TRUE(data::Sign(p, **key, 0));
    // The hash and the encoding are taken after signing, so both describe the signed transaction.
    // Changing a field after Sign would leave the signature out of step with the data.
    hash = p.GetHash();
    data::Writer w;
    EXPECT_TRUE(data::Encode(w, p));
    return common::HexEncode(w.Bytes());
  }

  std::unique_ptr<chainsim::Simulator> sim_;
  std::string simUrl_;
};

TEST_F(ClientOnSimulatorTest, AccountsSubmissionsAndTransactions) {
  Client client(simUrl_);
  auto sender = chainsim::AccountAddress(2);
  auto state = sim_->chain().StateAt(sim_->chain().Latest());
  ASSERT_TRUE(state);
  // Read from the simulator's latest ledger instead of being written down, so the payment carries
  // the number that the account really expects next.
  uint32_t sequence = *state->Root(sender)->Sequence;

  AccountInfoResult info;
  auto [code, s] =
      client.Do("account_info", boost::json::object{{"account", sender.String()}}, info);
  EXPECT_EQ(code, 200);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(info.Result.Status, "success");
  EXPECT_EQ(info.Account_data.Account, sender.String());
  // Balance is unsigned, so the simulator's constant is converted before the two are compared.
  EXPECT_EQ(info.Account_data.Balance, uint64_t(chainsim::kStartBalance));
  EXPECT_EQ(info.Account_data.Sequence, sequence);
  EXPECT_EQ(info.Account_data.LedgerEntryType, "AccountRoot");

  data::Account stranger;
  // An address that the scenario gives no account. The server still answers with HTTP 200, so the
  // error has to come from the result's status.
  stranger.bytes.fill(0x5A);
  AccountInfoResult none;
  auto [missingCode, missing] =
      client.Do("account_info", boost::json::object{{"account", stranger.String()}}, none);
  EXPECT_EQ(missingCode, 200);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("POST account_info to " + simUrl_ +
                                                    " returned actNotFound: "))
      << missing.error().Message();

  data::Hash256 hash;
  std::string blob = signedPayment(sequence, 7'000'000, hash);
  auto [submitted, ok] = client.Submit(blob);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(submitted.Engine_result, "tesSUCCESS");
  EXPECT_EQ(submitted.Tx_blob, blob);
  auto payment = submitted.Tx_json.Payment();
  ASSERT_TRUE(payment) << payment.error().Message();
  EXPECT_EQ(payment->Sequence, sequence);

  // The same blob again: its sequence is taken.
  auto [again, refused] = client.Submit(blob);
  // The engine result is available beside the error: "tef" is neither success nor tentative, so
  // Submit fails but still hands back what it read.
  EXPECT_EQ(again.Engine_result, "tefPAST_SEQ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Transaction " + hash.String() +
                                                    " failed with tefPAST_SEQ "))
      << refused.error().Message();

  // Not known before the close; validated and applied after it.
  TxResult before;
  // The payment was accepted but no ledger has closed since, so the lookup by hash must still
  // fail.
  auto [beforeCode, unknown] =
      client.Do("tx", boost::json::object{{"transaction", hash.String()}}, before);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("txnNotFound"), std::string::npos)
      << unknown.error().Message();
  // Closing gives the index of the new ledger, which the transaction found afterwards must name as
  // its own.
  uint32_t closed = sim_->CloseLedger();
  TxResult tx;
  auto [txCode, found] = client.Do("tx", boost::json::object{{"transaction", hash.String()}}, tx);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(tx.Ledger_index, closed);
  EXPECT_TRUE(tx.IsValidated());
  EXPECT_TRUE(tx.Succeeded());
  EXPECT_EQ(tx.String(), "type: Payment account: " + sender.String() +
                             common::Sprintf(" sequence: %d hash: ", sequence) + hash.String() +
                             " ");

  AccountInfoResult receiver;
  auto [afterCode, after] =
      client.Do("account_info",
                boost::json::object{{"account", chainsim::AccountAddress(3).String()}}, receiver);
  ASSERT_TRUE(after) << after.error().Message();
  // The receiver gains the full 7,000,000 drops. The fee of 12 drops is the sender's cost and does
  // not reduce the amount delivered.
  EXPECT_EQ(receiver.Account_data.Balance, uint64_t(chainsim::kStartBalance) + 7'000'000);
}

}  // namespace
}  // namespace chainlib::rpc
