#include "svcmain/methods/signing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "chain/data/codec.h"
#include "chain/data/sign.h"
#include "chain/data/signed.h"
#include "chain/data/wire.h"
#include "chainlib/cfg/config.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/flags.h"
#include "common/format.h"
#include "common/json/json.h"
#include "svcmain/methods/methods.h"

namespace svcmain::methods {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace data = chain::data;
using chainsim::Fault;
using namespace std::chrono_literals;

json::array Params(std::string_view text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->get_array() : json::array();
}

std::string Q(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// A signed blob read back with the project's codec.
data::Payment decodePayment(const json::value& blob) {
  auto bytes = common::HexDecode(std::string(blob.as_string()));
  EXPECT_TRUE(bytes);
  data::ByteReader r(*bytes);
  auto tx = data::ReadTransaction(r);
  EXPECT_TRUE(tx) << tx.error().Message();
  auto* p = tx ? dynamic_cast<data::Payment*>(tx->get()) : nullptr;
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(p != nullptr && data::Verify(*p));
  if (p == nullptr) return data::Payment{};
  // The identifying hash is not part of the blob: it is the hash of the whole signed form.
  auto id = data::NodeId(*p);
  EXPECT_TRUE(id);
  if (id) p->Hash = *id;
  return *p;
}

// chainsim with its funded accounts; a context whose configuration holds account 1's secret, with
// the remote service and the "call" channel connected to the simulator.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);

    std::string tmpl = (fs::path(::testing::TempDir()) / "signing_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "keys.cfg")
        << "[" << Address(1) << "]\nnickname = one\nsecret = " << Seed(1) << "\n";
    auto config = chainlib::cfg::LooseLoadGlob((dir_ / "*.cfg").string());
    ASSERT_TRUE(config) << config.error().Message();
    config_ = *config;
    configService_ = std::make_unique<syncnode::core::ConfigService>(config_);

    syncnode::core::ParamT p;
    p.Endpoint = sim_->server().Url();
    ASSERT_TRUE(remote_.Init(p));
    call_.Name = "call";
    ASSERT_TRUE(call_.Init(p));
    call_.TestOnlyProvider()->Conn().NonVerbose = true;
    call_.TestOnlyProvider()->TestOnlySetOutput([](std::string_view) {});
    ASSERT_TRUE(call_.Start());
    ctx_.config = configService_.get();
    ctx_.remote = &remote_;
    ctx_.call = &call_;
  }
  void TearDown() override {
    (void)call_.Close();
    (void)remote_.Close();
    fs::remove_all(dir_);
  }

  static std::string Address(uint32_t i) { return chainsim::AccountAddress(i).String(); }
  static std::string Seed(uint32_t i) { return chainsim::AccountSeed(i).String(); }
  uint32_t ChainSequence(uint32_t i) {
    auto state = sim_->chain().StateAt(sim_->chain().Latest());
    return state->Root(chainsim::AccountAddress(i))->Sequence.value_or(0);
  }
  // A payment object from account `from` to account 2, with extra members.
  static std::string Tx(uint32_t from, std::string extra = "") {
    return common::Sprintf(R"({"from":"%s","to":"%s","value":"1"%s})", Address(from), Address(2),
                           extra.empty() ? "" : "," + extra);
  }
  size_t Requests(std::string_view command) {
    size_t n = 0;
    for (const auto& f : sim_->server().Frames()) {
      if (f.data.find(common::Sprintf(R"("command":"%s")", command)) != std::string::npos) ++n;
    }
    return n;
  }
  common::Result<json::value> Call(std::string_view method, std::string_view params) {
    auto list = Params(params);
    return ctx_.service(method, list);
  }

  std::unique_ptr<chainsim::Simulator> sim_;
  fs::path dir_;
  chainlib::cfg::Config config_;
  std::unique_ptr<syncnode::core::ConfigService> configService_;
  syncnode::sync::RemoteService remote_;
  syncnode::sync::RequestService call_;
  ServiceContext ctx_;
};

TEST(GetBytes, TextToBytesRule) {
  struct Case {
    std::string json;
    std::string hex;  // of the bytes; "" with `error` set
    std::string error;
  };
  const Case cases[] = {
      {R"("cafe")", "CAFE", ""},           {R"("CaFe")", "CAFE", ""},
      {R"("hello")", "68656C6C6F", ""},    {R"("")", "", ""},
      {R"("0x00")", "30783030", ""},       {R"("abc")", "", "odd length hex string"},
      {R"(5)", "", "only string allowed"}, {R"(null)", "", "only string allowed"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto bytes = _getBytes(*common::json::Parse(c.json));
    (void)::testing::internal::GetCapturedStderr();
    if (!c.error.empty()) {
      ASSERT_FALSE(bytes) << c.json;
      EXPECT_EQ(bytes.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(bytes) << c.json;
    EXPECT_EQ(common::HexEncode(*bytes), c.hex) << c.json;
  }
}

TEST_F(SigningTest, SignGivesTheAccountsSignatureOfTheBytes) {
  std::string results[4];
  const std::string firsts[] = {Address(1), Address(1), Address(1), Seed(1)};
  const std::string messages[] = {"0x00ff", "0X00FF", "00ff", "0x00ff"};
  for (int i = 0; i < 4; ++i) {
    auto r = Call("ov_sign", "[" + Q(firsts[i]) + "," + Q(messages[i]) + "]");
    ASSERT_TRUE(r) << messages[i] << ": " << r.error().Message();
    ASSERT_TRUE(r->is_string());
    results[i] = std::string(r->get_string());
    EXPECT_TRUE(results[i].size() > 2 && results[i].starts_with("0x") &&
                results[i].find_first_not_of("0123456789ABCDEF", 2) == std::string::npos)
        << results[i];
    EXPECT_EQ(results[i], results[0]) << messages[i];
  }
  // The signature verifies as account 1's over the two bytes 00 FF.
  data::Message m;
  m.SetMessage(common::Bytes{0x00, 0xFF});
  m.SigningPubKey = chainlib::util::NewEcdsaFromSecret(Seed(1))->PublicKey();
  m.Signature = data::VariableLength{*common::HexDecode(results[0].substr(2))};
  auto valid = data::CheckSignature(m);
  ASSERT_TRUE(valid) << valid.error().Message();
  EXPECT_TRUE(*valid);

  struct Failure {
    std::string params, error;
  };
  const Failure failures[] = {
      {"[" + Q(Address(1)) + R"(,"0x0"])", "odd length hex string"},
      {"[" + Q(Address(1)) + R"(,"0xzz"])", "invalid byte in hex string: 'z'"},
      // Only "0x" or "0X" is a prefix.
      {"[" + Q(Address(1)) + R"(,"1x00"])", "invalid byte in hex string: 'x'"},
      {"[" + Q(Address(1)) + "]", "no address and message"},
      {"[" + Q(Address(3)) + R"(,"00"])", "No secret found for " + Address(3)},
      {R"([5,"00"])", "type error: parameter 1 is number, not string"},
  };
  for (const auto& f : failures) {
    auto r = Call("ov_sign", f.params);
    ASSERT_FALSE(r) << f.params;
    EXPECT_EQ(r.error().Message(), f.error);
  }
  EXPECT_TRUE(Call("ov_sign", "[" + Q(Address(1)) + R"(,"0x"])"));
}

TEST_F(SigningTest, SignTransactionBuildsThePayments) {
  const uint32_t s1 = ChainSequence(1);
  ::testing::internal::CaptureStderr();
  auto r = Call("ov_signTransaction",
                "[" + Tx(1, R"("fee":15.9,"sequence":7)") + "," + Tx(1) + "," + Tx(1) + "," +
                    Tx(1, R"("sequence":-1,"memos":["cafe","hello",{"type":"6f","data":"x"},)"
                          R"({"format":"json","data":"00"}])") +
                    "," + Tx(3, R"("memos":[],"secret":")" + Seed(3) + "\"") + "," +
                    Tx(1, R"("sequence":9,"memos":[""])") + "," + Tx(1, R"("memos":"x")") + "]");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->as_array().size(), 6u) << log;
  std::vector<data::Payment> p;
  for (const auto& blob : r->as_array()) p.push_back(decodePayment(blob));

  EXPECT_EQ(p[0].Fee.Num(), 15u);  // drops
  EXPECT_EQ(p[1].Fee.Num(), 12u);
  for (const auto& payment : p) {
    ASSERT_TRUE(payment.Flags);
    EXPECT_TRUE(*payment.Flags & 0x80000000u);
    EXPECT_EQ(payment.Destination, chainsim::AccountAddress(2));
  }
  // An explicit sequence is not stored: the next object of the sender asks the chain, once; the
  // one after it counts on from there.
  EXPECT_EQ(p[0].Sequence, 7u);
  EXPECT_EQ(p[1].Sequence, s1);
  EXPECT_EQ(p[2].Sequence, s1 + 1);
  EXPECT_EQ(p[3].Sequence, s1);  // -1: the chain's own number
  EXPECT_EQ(p[4].Sequence, ChainSequence(3));
  EXPECT_EQ(p[4].Account, chainsim::AccountAddress(3));
  EXPECT_EQ(Requests("account_info"), 3u);  // sender 1 (once), -1, sender 3

  ASSERT_EQ(p[3].Memos.size(), 4u);
  EXPECT_EQ(common::HexEncode(p[3].Memos[0].Memo.MemoData.bytes), "CAFE");
  EXPECT_EQ(common::HexEncode(p[3].Memos[1].Memo.MemoData.bytes), "68656C6C6F");
  EXPECT_EQ(common::HexEncode(p[3].Memos[2].Memo.MemoType.bytes), "6F");
  EXPECT_EQ(common::HexEncode(p[3].Memos[2].Memo.MemoData.bytes), "78");
  EXPECT_TRUE(p[3].Memos[2].Memo.MemoFormat.bytes.empty());
  EXPECT_TRUE(p[3].Memos[3].Memo.MemoType.bytes.empty());
  EXPECT_EQ(common::HexEncode(p[3].Memos[3].Memo.MemoFormat.bytes), "6A736F6E");
  EXPECT_EQ(common::HexEncode(p[3].Memos[3].Memo.MemoData.bytes), "00");
  EXPECT_TRUE(p[4].Memos.empty());
  ASSERT_EQ(p[5].Memos.size(), 1u);
  EXPECT_EQ(p[5].Memos[0].Memo, data::MemoItem{});
  // "memos":"x" is that object's fault alone, logged.
  EXPECT_NE(log.find("] memos data error\n"), std::string::npos) << log;
}

TEST_F(SigningTest, SignTransactionFailures) {
  struct Case {
    std::string params;
    std::string error;  // "": the call succeeds with no blobs
  };
  const Case cases[] = {
      {"[" + Tx(1, R"("memos":[5])") + "," + Tx(3) + "," + Tx(1, R"("sequence":0)") + "]", ""},
      {"[" + Tx(1, R"("memos":["abc"])") + "," + Tx(1, R"("fee":1e300)") + "]", ""},
      {R"([{"from":"nobody","to":"x","value":"1"}])", ""},
      {"[]", ""},
      {R"([{"from":5}])", R"(type error: member "from" is number, not string)"},
      {"[" + Tx(1, R"("fee":"12")") + "]", R"(type error: member "fee" is string, not number)"},
      {"[" + Tx(1, R"("sequence":"7")") + "]",
       R"(type error: member "sequence" is string, not number)"},
      {R"(["x"])", "type error: parameter 1 is string, not object"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = Call("ov_signTransaction", c.params);
    (void)::testing::internal::GetCapturedStderr();
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.params << ": " << r.error().Message();
    EXPECT_EQ(common::json::Marshal(*r).value_or(""), "[]") << c.params;
  }
}

// Four senders; chainsim rejects the second with tefPAST_SEQ and the fourth with tecINSUFF_FEE:
// two hashes in order and the rejection lines. Then an error reply to the second submission
// leaves it out, logged.
TEST_F(SigningTest, SendTransactionReportsAcceptedHashes) {
  const std::string objects = "[" + Tx(1) + "," + Tx(3, R"("secret":")" + Seed(3) + "\"") + "," +
                              Tx(2, R"("secret":")" + Seed(2) + "\"") + "," +
                              Tx(0, R"("secret":")" + Seed(0) + "\"") + "]";
  auto blobs = Call("ov_signTransaction", objects);
  ASSERT_TRUE(blobs && blobs->as_array().size() == 4u);
  std::vector<std::string> hashes;
  for (const auto& blob : blobs->as_array()) hashes.push_back(decodePayment(blob).Hash.String());
  // Signing is deterministic: the same objects sign to the same blobs again.
  chainsim::SubmitRule reject;
  reject.key = std::string(blobs->as_array()[1].as_string());
  reject.result = data::tefPAST_SEQ;
  reject.include = false;
  sim_->chain().ScriptSubmit(reject);
  reject.key = std::string(blobs->as_array()[3].as_string());
  reject.result = data::tecINSUFF_FEE;
  sim_->chain().ScriptSubmit(reject);

  ::testing::internal::CaptureStderr();
  auto sent = Call("ov_sendTransaction", objects);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(common::json::Marshal(*sent).value_or(""),
            "[" + Q(hashes[0]) + "," + Q(hashes[2]) + "]");
  EXPECT_NE(log.find(common::Sprintf("] Failed to submit transaction by %s, %s: tefPAST_SEQ ",
                                     Address(3), hashes[1])),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(common::Sprintf("] Failed to submit transaction by %s, %s: tecINSUFF_FEE ",
                                     Address(0), hashes[3])),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" \n"), std::string::npos) << log;

  // The next round: each sender's sequence moved on (1 and 2 were queued), so sign again.
  Fault error;
  error.action = Fault::Action::kError;
  error.command = "submit";
  error.error = {"internal", 73, "Internal error."};
  sim_->server().AddFault(error);
  ::testing::internal::CaptureStderr();
  sent = Call("ov_sendTransaction", "[" + Tx(1) + "]");
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(common::json::Marshal(*sent).value_or(""), "[]");
  EXPECT_NE(log.find("] no result for transaction "), std::string::npos) << log;
}

// A sender's number is taken from the chain once per call and counts on from there, also past an
// object of that sender that failed after its number was given. A batch that cannot be submitted at
// all fails the call, naming how many signed transactions it held.
TEST_F(SigningTest, SequenceOutlivesAFailedObjectAndABatchFailureFailsTheCall) {
  const uint32_t s1 = ChainSequence(1);
  const size_t asked = Requests("account_info");
  ::testing::internal::CaptureStderr();
  auto r = Call("ov_signTransaction", "[" + Tx(1, R"("memos":["abc"])") + "," + Tx(1) + "]");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->as_array().size(), 1u) << log;
  EXPECT_EQ(decodePayment(r->as_array()[0]).Sequence, s1 + 1);
  EXPECT_EQ(Requests("account_info"), asked + 1);

  syncnode::sync::RemoteService unconnected;
  ctx_.remote = &unconnected;
  ::testing::internal::CaptureStderr();
  auto sent =
      Call("ov_sendTransaction", "[" + Tx(1, R"("sequence":5)") + "," + Tx(3, R"("sequence":6)") +
                                     "," + Tx(1, R"("sequence":7)") + "]");
  (void)::testing::internal::GetCapturedStderr();
  ctx_.remote = &remote_;
  ASSERT_FALSE(sent);
  EXPECT_TRUE(
      sent.error().Message().starts_with("Failed to submit 2 transactions.: remote service:"))
      << sent.error().Message();
}

TEST_F(SigningTest, SendRawTransactionKeepsBlobOrder) {
  auto blobs =
      Call("ov_signTransaction", "[" + Tx(1) + "," + Tx(3, R"("secret":")" + Seed(3) + "\"") + "," +
                                     Tx(2, R"("secret":")" + Seed(2) + "\"") + "]");
  ASSERT_TRUE(blobs && blobs->as_array().size() == 3u);
  std::vector<std::string> hashes;
  for (const auto& blob : blobs->as_array()) hashes.push_back(decodePayment(blob).Hash.String());
  // The first two answers are held until a later one has gone out: they arrive 3, 1, 2.
  Fault hold;
  hold.action = Fault::Action::kHold;
  hold.command = "submit";
  hold.times = 2;
  sim_->server().AddFault(hold);
  auto sent = ctx_.service("ov_sendRawTransaction", blobs->as_array());
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(common::json::Marshal(*sent).value_or(""),
            "[" + Q(hashes[0]) + "," + Q(hashes[1]) + "," + Q(hashes[2]) + "]");

  // A blob the chain server rejects is logged with its engine result and left out, though the
  // chain server's reply names its hash too. (Account 0 has sent nothing yet: its blob is taken.)
  auto next =
      Call("ov_signTransaction", "[" + Tx(1) + "," + Tx(0, R"("secret":")" + Seed(0) + "\"") + "]");
  ASSERT_TRUE(next && next->as_array().size() == 2u);
  chainsim::SubmitRule reject;
  reject.key = std::string(next->as_array()[0].as_string());
  reject.result = data::tefPAST_SEQ;
  reject.include = false;
  sim_->chain().ScriptSubmit(reject);
  ::testing::internal::CaptureStderr();
  sent = ctx_.service("ov_sendRawTransaction", next->as_array());
  std::string rejectedLog = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(common::json::Marshal(*sent).value_or(""),
            "[" + Q(decodePayment(next->as_array()[1]).Hash.String()) + "]")
      << rejectedLog;
  EXPECT_NE(
      rejectedLog.find("] Failed to submit transaction blob " + reject.key + ": tefPAST_SEQ "),
      std::string::npos)
      << rejectedLog;

  // A withheld answer leaves its blob out once the (lowered) time-out has passed.
  auto more = Call("ov_signTransaction", "[" + Tx(1) + "," + Tx(1) + "]");
  ASSERT_TRUE(more && more->as_array().size() == 2u);
  Fault withhold;
  withhold.action = Fault::Action::kWithhold;
  withhold.nth = sim_->server().Frames().size() + 1;
  sim_->server().AddFault(withhold);
  // Long enough that the answered blob's reply always arrives first, even on a loaded machine.
  ctx_.SubmitTimeout = 3s;
  ::testing::internal::CaptureStderr();
  sent = ctx_.service("ov_sendRawTransaction", more->as_array());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->as_array().size(), 1u) << log;
  EXPECT_EQ(sent->as_array()[0], json::value(decodePayment(more->as_array()[1]).Hash.String()));
  EXPECT_NE(log.find("] no result for blob 1\n"), std::string::npos) << log;

  auto bad = Call("ov_sendRawTransaction", "[5]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "type error: parameter 1 is number, not string");

  // With the call channel's line down no blob is written: each is left out once the time-out has
  // passed, instead of the call waiting for the line to come back.
  // No answer can come here, so a short time-out changes nothing but the wait.
  ctx_.SubmitTimeout = 300ms;
  sim_->server().Refuse(true);
  sim_->server().DropAll();
  while (call_.TestOnlyProvider()->IsConnected()) std::this_thread::sleep_for(1ms);
  ::testing::internal::CaptureStderr();
  auto down = std::async(std::launch::async,
                         [&] { return ctx_.service("ov_sendRawTransaction", more->as_array()); });
  bool returned = down.wait_for(60s) == std::future_status::ready;
  sim_->server().Refuse(false);
  auto gotDown = down.get();
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned) << "ov_sendRawTransaction waited for the line";
  ASSERT_TRUE(gotDown) << gotDown.error().Message();
  EXPECT_EQ(common::json::Marshal(*gotDown).value_or(""), "[]");
  EXPECT_NE(log.find("] no result for blob 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] no result for blob 2\n"), std::string::npos) << log;
}

TEST_F(SigningTest, TransferJoinsValueCurrencyAndIssuer) {
  auto transfer = [&](std::string issuer) {
    return Call("ov_transfer",
                common::Sprintf(R"([{"from":"%s","to":"%s","value":"10","currency":"TVZ",)"
                                R"("issuer":"%s"}])",
                                Address(1), Address(2), issuer));
  };
  ::testing::internal::CaptureStderr();
  auto empty = transfer("");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(common::json::Marshal(*empty).value_or(""), "[]");
  EXPECT_EQ(Requests("submit"), 0u);

  auto sent = transfer("0");
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(sent->as_array().size(), 1u);
  auto tx = sim_->server().Frames().back().data;
  auto request = common::json::Parse(tx)->as_object();
  auto payment = decodePayment(request.at("tx_blob"));
  EXPECT_EQ(payment.Hash.String(), sent->as_array()[0].as_string());
  ASSERT_TRUE(payment.Amount);
  EXPECT_TRUE(payment.Amount->IsNative());
  EXPECT_EQ(payment.Amount->value.Num(), 10'000'000u);  // drops

  auto missing = Call("ov_transfer", "[" + Tx(1) + "]");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(type error: member "currency" is null, not string)");

  // The rewrite reads "value" as it reads "currency" and "issuer": without it the call fails,
  // before any object is signed or sent.
  const size_t submits = Requests("submit");
  for (std::string value : {"", R"("value":null,)"}) {
    SCOPED_TRACE(value);
    auto noValue = Call("ov_transfer", common::Sprintf(R"([{"from":"%s","to":"%s",%s)"
                                                       R"("currency":"TVZ","issuer":"0"}])",
                                                       Address(1), Address(2), value));
    ASSERT_FALSE(noValue) << common::json::Marshal(*noValue).value_or("");
    EXPECT_EQ(noValue.error().Message(), R"(type error: member "value" is null, not string)");
  }
  EXPECT_EQ(Requests("submit"), submits);
}

// With every verbose line on, no seed reaches the log, whatever fails.
TEST_F(SigningTest, NoSecretInTheLog) {
  ASSERT_TRUE(common::CommandLine().Set("log_level", "2"));
  const std::string seed = Seed(3);
  std::string broken = seed;
  broken.back() = broken.back() == 'a' ? 'b' : 'a';  // fails its checksum
  const std::string withSecret = R"("secret":")" + seed + "\"";
  auto object = [&](std::string to, std::string value, std::string extra) {
    return common::Sprintf(R"({"from":"%s","to":"%s","value":"%s",%s})", Address(3), to, value,
                           extra);
  };
  const std::string objects = "[" + object(Address(2), "1", withSecret) + "," +
                              object("bad", "1", withSecret) + "," +
                              object(Address(2), "1", withSecret + R"(,"memos":["abc"])") + "," +
                              object(Address(2), "1", R"("secret":")" + broken + "\"") + "]";
  ::testing::internal::CaptureStderr();
  for (std::string_view method : {"ov_signTransaction", "ov_sendTransaction"}) {
    EXPECT_TRUE(Call(method, objects));
  }
  (void)Call("ov_transfer", R"([{"from":"x","to":"y","value":"1","currency":"TVZ","issuer":"0",)" +
                                withSecret + "}]");
  // A secret that also occurs in the mark standing in for it: the failure is logged, and the
  // call returns.
  auto shortSecret = Call("ov_signTransaction", "[" + Tx(1, R"("secret":"e")") + "]");
  ASSERT_TRUE(shortSecret) << shortSecret.error().Message();
  EXPECT_EQ(*shortSecret, json::array());
  (void)Call("ov_sign", "[" + Q(seed) + R"(,"0x0"])");
  (void)Call("ov_sign", "[" + Q(broken) + R"(,"00"])");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(common::CommandLine().Set("log_level", "0"));
  EXPECT_NE(log.find("to string from"), std::string::npos) << "verbose lines were not on";
  EXPECT_EQ(log.find(seed), std::string::npos) << log;
  EXPECT_EQ(log.find(broken), std::string::npos) << log;
}

}  // namespace
}  // namespace svcmain::methods
