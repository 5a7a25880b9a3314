/*
 * Keeps one websocket connection to a node and turns method calls into commands, where Run blocks
 * until the matching reply has filled the command in. A command goes from queue through the
 * outgoing channel and forward to the dispatcher, which hands its JSON to the write pump and keeps
 * the command in pending under its id. Received messages go from the read pump to the same
 * dispatcher, where route completes the waiting command or puts a stream message on Incoming. Only
 * the dispatcher thread touches pending, so it has no lock. AccountLines and AccountOffers gather
 * their pages before returning, while the streaming calls run as tasks that feed a channel and
 * close it at the end. On teardown Close comes first, since it is what fails the commands that
 * tasks may be waiting for.
 */
#include "chain/websockets/remote.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <boost/json/serialize.hpp>
#include <iterator>
#include <map>
#include <set>
#include <variant>

#include "chain/data/codec.h"
#include "chain/data/json.h"
#include "chain/data/wire.h"
#include "common/bytes.h"
#include "common/format.h"
#include "common/json/json.h"
#include "common/net/net.h"
#include "common/net/url.h"
#include "common/net/ws.h"
#include "kronel/kronel.h"

namespace chain::websockets {

using common::Chan;
using common::Fail;
using common::Ok;
using common::Result;
using common::Status;
using common::net::MessageType;
using Clock = std::chrono::steady_clock;

namespace {

// Stream messages that may lie unread. Beyond that the dispatcher is held in route, and replies to
// commands wait with it, so a subscriber has to keep taking from Incoming.
constexpr size_t kIncomingCapacity = 1000;
constexpr size_t kOutgoingCapacity = 10;
// The failure text of a command whose reply can no longer come. queue and dispatch share it, so a
// caller sees the same error wherever its command was when the line ended.
constexpr std::string_view kConnectionClosed = "Connection Closed";
// How long the close frame may take to go out and be answered before the line is cut.
constexpr auto kCloseWait = std::chrono::seconds(2);

// What the dispatcher waits for: a command to send, a received message, or the end of one of the
// two sources.
struct Inbound {
  std::string data;
};
// Put once, after the last message read, so no received message can follow it.
struct ReadEnded {};
// Put once outgoing is closed and emptied, so no queued command can follow it.
struct OutgoingEnded {};
using Event = std::variant<std::shared_ptr<Command>, Inbound, ReadEnded, OutgoingEnded>;

// A received message's envelope, read before the message is routed.
class Envelope final : public Command {
 public:
  // Never sent as a request: its Id is the one read from the received message, which route then
  // looks up in pending.
  Envelope() : Command(Unnumbered{}) {}
};

// JSON with keys in sorted order, two blanks per level: the verbose log form of messages.
std::string indented(std::string_view text) {
  // Text that does not parse is logged as it came. The parse uses the default depth, so a message
  // nested 40 deep is still routed but shows up in the log without indentation.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return std::string(text);
  return common::json::Indented(v, "  ", common::json::KeyOrder::kSorted);
}

// Messages are read as deep as the node's own JSON reader reads (boost's default stops at 32): a
// valid reply with a member nested deeper must still reach the command it answers.
boost::json::parse_options messageOptions() {
  boost::json::parse_options options;
  options.max_depth = 512;
  return options;
}

// The "id" of a message that did not parse, found without parsing: the last number under that key
// at the top level of the text. A reply that breaks off or nests too deep still names the command
// it answers, and that command must not wait for the line's end. Nothing when there is none.
std::optional<uint64_t> topLevelId(std::string_view text) {
  // Example: {"a":{"id":3},"id":7,"b":{ gives 7. The 3 is passed over because depth is 2 there,
  // and the text breaking off after "b" does not undo the id already found.
  std::optional<uint64_t> id;
  size_t depth = 0;
  bool expectKey = false;  // at the top level, after '{' or ','
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      size_t start = ++at;
      while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      // Stepping over an escape adds 2 and may land past the end, hence >= and not ==. A string
      // that never closes ends the scan, and the id found so far stands.
      if (at >= text.size()) break;
      std::string_view word = text.substr(start, at - start);
      // A string counts as a key only right after '{' or ',' at depth 1, so the value in
      // {"type":"id"} is not mistaken for one.
      if (depth != 1 || !expectKey) continue;
      expectKey = false;
      size_t next = text.find_first_not_of(" \t\r\n", at + 1);
      if (word != "id" || next == std::string_view::npos || text[next] != ':') continue;
      next = text.find_first_not_of(" \t\r\n", next + 1);
      if (next == std::string_view::npos) break;
      uint64_t n = 0;
      // Reading into an unsigned type refuses -1, and a number beyond 64 bits is an error too;
      // either leaves the earlier id in place.
      auto [end, err] = std::from_chars(text.data() + next, text.data() + text.size(), n);
      // The digits must be the whole value: for 7.5 the parse stops at the point, which is not in
      // the list, so 7 is not taken as the id.
      if (err == std::errc() &&
          (end == text.data() + text.size() ||
           std::string_view(",} \t\r\n").find(*end) != std::string_view::npos)) {
        id = n;
      }
      // The loop's own increment brings the scan back to the first character of the value, so a
      // value that opens with a quote or a bracket is still tracked.
      at = next - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
      expectKey = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      // depth is unsigned, so a stray closing bracket at depth 0 must not count down and wrap
      // around.
      if (depth > 0) --depth;
    } else if (c == ',') {
      expectKey = depth == 1;
    }
  }
  return id;
}

// Hex of the encoded transaction's body alone, the form that SubmitCommand carries in TxBlob.
Result<std::string> blobOf(const data::Transaction& tx) {
  auto raw = data::Raw(tx);
  if (!raw) return Fail(raw.error());
  return common::HexEncode(raw->body);
}

}  // namespace

// Shared by the Remote and its tasks.
struct Remote::State {
  RemoteOptions options;
  std::unique_ptr<common::net::WsClient> ws;
  // Shared with Remote::Incoming, so a subscriber and the dispatcher work on the same channel.
  std::shared_ptr<Chan<StreamMessage>> incoming =
      std::make_shared<Chan<StreamMessage>>(kIncomingCapacity);
  Chan<std::shared_ptr<Command>> outgoing{kOutgoingCapacity};
  // Unbuffered: the read pump and forward are held in Put until the dispatcher takes their event.
  // The dispatcher therefore has to go on taking until both have sent their end marker.
  Chan<Event> events{0};                       // to the dispatcher
  // From the dispatcher to the write pump: each request as the caller built it. The pump never
  // sees the record, which a reply may be filling in already (it may come before the write).
  struct Encoded {
    uint64_t id = 0;
    boost::json::object json;
  };
  Chan<Encoded> outbound{0};

  void readPump();
  void writePump();
  void forward();
  void dispatch();
  void route(std::string text, std::map<uint64_t, std::shared_ptr<Command>>& pending);
};

// Runs until a read fails, be it by deadline, error or close. ReadEnded is sent on the way out in
// each case, because the dispatcher waits for it before it returns.
void Remote::State::readPump() {
  for (;;) {
    // Each message gives the line another readTimeout, and so does each pong through onPong. On a
    // quiet line only the pongs keep the read alive, so pingPeriod has to be shorter than
    // readTimeout.
    ws->SetReadDeadline(Clock::now() + options.readTimeout);
    auto m = ws->Read();
    if (!m) {
      kronel::Errorln(m.error());
      break;
    }
    if (auto v = kronel::V(2)) v.Infoln(indented(m->data));
    if (!events.Put(Inbound{std::move(m->data)})) break;
  }
  (void)events.Put(ReadEnded{});
}

// The one place that sends requests and pings. It ends when the dispatcher closes outbound or when
// a write or ping fails.
void Remote::State::writePump() {
  auto nextPing = Clock::now() + options.pingPeriod;
  for (;;) {
    // Waits for a request no longer than until the next ping is due. If that moment passed 3 s ago
    // while a request was being written, the wait is zero instead of minus 3 s.
    auto request = outbound.TakeFor(std::max(nextPing - Clock::now(), Clock::duration::zero()));
    if (!request && request.error().Is(common::kChanTimeout)) {
      if (auto s = ws->Ping(); !s) {
        kronel::Errorln(s.error());
        break;
      }
      // Counted from the planned time and not from now, so delays do not add up and shift the
      // later pings.
      nextPing += options.pingPeriod;
      continue;
    }
    // Any error other than the timeout means that outbound was closed: an orderly end, so the peer
    // gets a close frame within kCloseWait.
    if (!request) {
      ws->SetWriteDeadline(Clock::now() + kCloseWait);
      (void)ws->WriteClose();
      break;
    }
    if (options.testOnlyWriting) options.testOnlyWriting(request->id);
    std::string text = boost::json::serialize(request->json);
    if (auto v = kronel::V(2)) v.Infoln(indented(text));
    if (auto s = ws->Write(MessageType::kText, text); !s) {
      kronel::Errorln(s.error());
      break;
    }
  }
  // A dispatcher handing over a command now learns that nobody writes any more.
  outbound.Close();
  // The read pump sends ReadEnded only after its read fails, and the dispatcher waits for that
  // marker, so the connection is closed here after a failed write as well.
  ws->Close();
}

// Moves commands from outgoing to events so that the dispatcher can wait for commands and messages
// on a single channel. Commands still queued when outgoing closes are passed on before the end
// marker.
void Remote::State::forward() {
  while (auto command = outgoing.Take()) (void)events.Put(std::move(*command));
  (void)events.Put(OutgoingEnded{});
}

// Runs on the dispatcher thread. A stream message goes to Incoming and a reply goes to the command
// under its id. What cannot be read is logged, and a waiting command that it names is failed, so
// the connection outlives a bad message.
void Remote::State::route(std::string text, std::map<uint64_t, std::shared_ptr<Command>>& pending) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(text, ec, {}, messageOptions());
  if (ec) {
    kronel::Errorln(ec.message());
    if (auto id = topLevelId(text)) {
      if (auto found = pending.find(*id); found != pending.end()) {
        // Taken out of pending before it is failed, so that the sweep in dispatch cannot finish
        // the same command a second time.
        auto command = std::move(found->second);
        pending.erase(found);
        command->Fail(ec.message());
      }
    }
    return;
  }
  if (!parsed.is_object()) {
    kronel::Errorln(common::Sprintf("json: cannot read a %s as a message",
                                    parsed.is_array() ? "list" : "scalar"));
    return;
  }
  const auto& message = parsed.get_object();
  Envelope envelope;
  if (auto s = envelope.Decode(message); !s) {
    kronel::Errorln(s.error());
    // The id is read first: when it was readable and names a waiting command, this was that
    // command's reply, and its caller must not wait for the line's end to hear of it.
    if (!NewStreamMessage(envelope.Type)) {
      if (auto found = pending.find(envelope.Id); found != pending.end()) {
        auto command = std::move(found->second);
        pending.erase(found);
        command->Fail(s.error().Message());
      }
    }
    return;
  }
  // The type decides first: a message whose type has a stream record is never matched against
  // pending, whatever its id says.
  if (auto record = NewStreamMessage(envelope.Type)) {
    if (auto s = Decode(message, *record); !s) {
      kronel::Errorln(s.error(), text);
      return;
    }
    (void)incoming->Put(std::move(*record));
    return;
  }
  auto found = pending.find(envelope.Id);
  // A reply whose id nobody waits for is logged and dropped.
  if (found == pending.end()) {
    kronel::Errorf("Unexpected message: %+v", envelope);
    return;
  }
  auto command = std::move(found->second);
  pending.erase(found);
  // Fills in the caller's own command object. The caller is blocked in Wait meanwhile, so the
  // fields have to be complete before Done or Fail wakes it.
  if (auto s = command->Decode(message); !s) {
    kronel::Errorln(s.error());
    // The envelope read above, so a reply that carries the server's error still gives the caller
    // that error; only the rest of the reply did not read.
    if (envelope.CommandError) {
      command->CommandError = envelope.CommandError;
      command->Done();
      return;
    }
    command->Fail(s.error().Message());
    return;
  }
  command->Done();
}

// Owns the three worker threads and the table of waiting commands. The jthreads join when this
// function returns, so it may return only after each of them has been given its reason to stop.
void Remote::State::dispatch() {
  std::jthread writer([this] { writePump(); });
  std::jthread reader([this] { readPump(); });
  std::jthread forwarder([this] { forward(); });

  std::map<uint64_t, std::shared_ptr<Command>> pending;
  bool readDone = false, forwardDone = false;
  // Either end is enough to leave: without a reader no reply can come, and without the forwarder
  // the Remote was closed.
  while (!readDone && !forwardDone) {
    auto event = events.Take();
    if (!event) break;  // never closed; kept for completeness of the loop's exits
    if (auto* command = std::get_if<std::shared_ptr<Command>>(&*event)) {
      auto id = (*command)->Id;
      // The command enters pending only after the hand-over, yet a quick reply is not missed: it
      // has to come through events, which this same thread takes only after the insertion below.
      // The put fails once the write pump has ended, and the command is then failed at once.
      if (!outbound.Put(Encoded{id, (*command)->Request()})) {
        (*command)->Fail(kConnectionClosed);
        continue;
      }
      pending[id] = std::move(*command);
    } else if (auto* in = std::get_if<Inbound>(&*event)) {
      route(std::move(in->data), pending);
    } else if (std::holds_alternative<ReadEnded>(*event)) {
      kronel::Errorln("Connection closed by server");
      readDone = true;
    } else {
      forwardDone = true;
    }
  }

  // Shutdown starts with the writer, which answers this by sending the close frame and closing the
  // connection; that in turn brings the read pump to its end.
  outbound.Close();
  // Ends the drain loop in Remote::Close as well as any subscriber's reading loop.
  incoming->Close();
  for (auto& [id, command] : pending) command->Fail(kConnectionClosed);
  pending.clear();
  // Callers from now on fail at once; what they queued before is failed below.
  outgoing.Close();
  // Takes events until both markers have been seen, since a producer left in Put on the unbuffered
  // channel could never be joined. Commands are failed here, and messages that still arrive are
  // discarded.
  while (!readDone || !forwardDone) {
    auto event = events.Take();
    if (!event) break;
    if (auto* command = std::get_if<std::shared_ptr<Command>>(&*event)) {
      (*command)->Fail(kConnectionClosed);
    } else if (std::holds_alternative<ReadEnded>(*event)) {
      readDone = true;
    } else if (std::holds_alternative<OutgoingEnded>(*event)) {
      forwardDone = true;
    }
  }
}

Result<std::unique_ptr<Remote>> Remote::NewRemote(std::string_view address, RemoteOptions options) {
  auto url = common::net::ParseUrl(address);
  if (!url) return Fail(url.error());
  // No default port is filled in: a ws or wss address without one is refused before any connection
  // is tried.
  if (url->scheme == "ws" || url->scheme == "wss") {
    if (url->port.empty()) {
      return Fail(common::Sprintf("dial tcp %s: missing port in address", url->host));
    }
  }
  auto io = std::make_unique<common::net::IoThreads>(1);
  auto state = std::make_shared<State>();
  state->options = options;
  common::net::DialOptions dial;
  dial.handshakeTimeout = options.dialTimeout;
  dial.caFile = options.caFile;
  // The State owns the client and the client holds this callback. A shared_ptr captured here would
  // close a cycle and keep both alive for good.
  State* raw = state.get();
  dial.onPong = [raw] { raw->ws->SetReadDeadline(Clock::now() + raw->options.readTimeout); };
  auto ws = common::net::WsClient::Dial(*io, *url, dial);
  if (!ws) return Fail(ws.error());
  state->ws = std::move(*ws);
  kronel::Infoln("Dial: remote connection was successfully established with", address);
  return std::unique_ptr<Remote>(new Remote(std::move(io), std::move(state)));
}

// Incoming is read from state before state is moved into state_, which relies on Incoming being
// declared first. The dispatcher thread holds its own reference to the State.
Remote::Remote(std::unique_ptr<common::net::IoThreads> io, std::shared_ptr<State> state)
    : Incoming(state->incoming), io_(std::move(io)), state_(std::move(state)) {
  dispatcher_ = std::jthread([state = state_] { state->dispatch(); });
}

// The order matters. Close fails the commands that tasks are blocked on, which a stop request
// alone does not do; then the tasks, which use this object, are joined, and then the dispatcher.
Remote::~Remote() {
  Close();
  std::vector<Task> tasks;
  {
    // The list is moved out so that the joins happen without holding the lock.
    std::lock_guard lock(tasksMu_);
    tasks = std::move(tasks_);
  }
  tasks.clear();  // each is asked to stop and joined
  if (dispatcher_.joinable()) dispatcher_.join();
  // The connection goes before the io threads it runs on.
  state_->ws.reset();
}

// Closing outgoing makes forward send its end marker, whereupon the dispatcher leaves its loop and
// closes Incoming, and the loop here ends. Taking messages meanwhile also frees a dispatcher held
// by a full Incoming; stream messages not yet read are lost. The destructor calls this again, so
// it has to stand being repeated.
void Remote::Close() {
  state_->outgoing.Close();
  while (Incoming->Take()) {
  }
}

// A command that cannot be queued is failed on the spot, so a later Wait on it returns instead of
// blocking for ever.
void Remote::queue(const std::shared_ptr<Command>& command) {
  if (!state_->outgoing.Put(command)) command->Fail(kConnectionClosed);
}

// Blocks until the dispatcher calls Done or Fail on the command. It must not be called on the
// dispatcher thread, which would then wait for itself.
Status Remote::Run(const std::shared_ptr<Command>& command) {
  queue(command);
  return command->Wait();
}

// Returns the whole command and not just its Result. A selector that does not parse is reported
// before anything is sent.
Result<std::shared_ptr<AccountInfoCommand>> Remote::GetAccountInfo(const data::Account& account,
                                                                   std::string_view selector) {
  auto ledger = ParseLedgerSelector(selector);
  if (!ledger) return Fail(ledger.error());
  auto command = std::make_shared<AccountInfoCommand>();
  command->Account = account;
  command->Ledger = *ledger;
  if (auto s = Run(command); !s) return Fail(s.error());
  return command;
}

Result<AccountInfoResult> Remote::AccountInfo(const data::Account& account) {
  auto command = GetAccountInfo(account, "validated");
  if (!command) return Fail(command.error());
  return (*command)->Result;
}

Result<std::shared_ptr<RelationCommand>> Remote::Relation(std::string_view relationType,
                                                          const data::Account& account,
                                                          std::string_view selector) {
  auto ledger = ParseLedgerSelector(selector);
  if (!ledger) return Fail(ledger.error());
  std::string name;
  if (relationType == "trust") {
    name = "account_lines";
  } else if (relationType == "freeze" || relationType == "authorize") {
    name = "account_relation";
  }
  auto command = std::make_shared<RelationCommand>(std::move(name));
  command->Account = account;
  command->Ledger = *ledger;
  if (auto s = Run(command); !s) return Fail(s.error());
  return command;
}

namespace {

// The pages of one account listing; `rows` picks the list of a page.
template <typename R, typename Rows>
Result<R> pages(Remote& remote, const char* name, const data::Account& account,
                std::optional<boost::json::value> ledgerIndex, Rows rows) {
  std::optional<data::Hash256> marker;
  // A server that gives a marker it gave before would be asked for the same pages for ever.
  std::set<data::Hash256> seen;
  // The list type is derived from what rows returns, with the reference removed, so the same code
  // gathers both lines and offers.
  std::remove_reference_t<decltype(rows(std::declval<R&>()))> collected;
  for (;;) {
    auto command = std::make_shared<AccountPageCommand<R>>(name);
    command->Account = account;
    command->LedgerIndex = ledgerIndex;
    command->Marker = marker;
    if (auto s = remote.Run(command); !s) return Fail(s.error());
    auto& page = command->Result;
    auto& list = rows(page);
    // The last page is added here as well, before the marker is tested: pages of 200, 200 and 50
    // rows make 450.
    collected.insert(collected.end(), list.begin(), list.end());
    if (!page.Marker) {
      // The result is the last page with its list replaced by the rows of all pages, so its other
      // fields are those of the last reply.
      list = std::move(collected);
      return std::move(page);
    }
    // insert reports false for a marker already in the set: with markers A, B, A the third page
    // ends the listing with an error.
    if (!seen.insert(*page.Marker).second) {
      return Fail(
          common::Sprintf("%s: the server gave the marker %s again", name, page.Marker->String()));
    }
    marker = page.Marker;
    // Every later page comes from the ledger the first reply named.
    if (page.LedgerSequence) ledgerIndex = boost::json::value(*page.LedgerSequence);
  }
}

}  // namespace

Result<AccountLinesResult> Remote::AccountLines(const data::Account& account,
                                                std::optional<boost::json::value> ledgerIndex) {
  auto r = pages<AccountLinesResult>(
      *this, "account_lines", account, std::move(ledgerIndex),
      [](AccountLinesResult & p) -> auto& { return p.Lines; });
  // Sorted only after the pages are joined, since sorting page by page would not order the whole.
  if (r) r->Lines.SortByCurrencyAmount();
  return r;
}

Result<AccountOffersResult> Remote::AccountOffers(const data::Account& account,
                                                  std::optional<boost::json::value> ledgerIndex) {
  auto r = pages<AccountOffersResult>(
      *this, "account_offers", account, std::move(ledgerIndex),
      [](AccountOffersResult & p) -> auto& { return p.Offers; });
  if (r) r->Offers.Sort();
  return r;
}

Result<TxResult> Remote::Tx(const data::Hash256& hash) {
  auto command = std::make_shared<TxCommand>();
  command->Transaction = hash;
  if (auto s = Run(command); !s) return Fail(s.error());
  // The dispatcher does not touch Result after Done, so it can be moved out without a copy.
  return std::move(command->Result);
}

Result<SubmitResult> Remote::Submit(const data::Transaction& tx) {
  auto blob = blobOf(tx);
  if (!blob) return Fail(blob.error());
  return SubmitRawTransaction(*blob);
}

// The blob is passed on as given; whether it is valid hex is not checked here.
Result<SubmitResult> Remote::SubmitRawTransaction(std::string_view blobHex) {
  auto command = std::make_shared<SubmitCommand>();
  command->TxBlob = std::string(blobHex);
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

namespace {

// Results keep the order of the commands, whatever order the replies come in. If the second of
// three fails, the list is result, nullopt, result, and its error text is not passed on.
std::vector<std::optional<SubmitResult>> collect(
    const std::vector<std::shared_ptr<SubmitCommand>>& commands) {
  std::vector<std::optional<SubmitResult>> results;
  for (const auto& command : commands) {
    if (command->Wait()) {
      results.emplace_back(std::move(command->Result));
    } else {
      results.emplace_back(std::nullopt);
    }
  }
  return results;
}

}  // namespace

Result<std::vector<std::optional<SubmitResult>>> Remote::SubmitBatch(
    std::span<const data::Transaction* const> txs) {
  // Everything is queued before the first wait, so the transactions do not each cost a round trip.
  // The bounded outgoing channel slows this loop when the connection falls behind.
  std::vector<std::shared_ptr<SubmitCommand>> commands;
  for (const auto* tx : txs) {
    auto blob = blobOf(*tx);
    if (!blob) return Fail(blob.error());
    auto command = std::make_shared<SubmitCommand>();
    command->TxBlob = std::move(*blob);
    // Queued before the pointer is moved into the list, because the move leaves command empty.
    queue(command);
    commands.push_back(std::move(command));
  }
  return collect(commands);
}

// The blobs need no encoding, so there is no early return: the list has one entry per blob.
Result<std::vector<std::optional<SubmitResult>>> Remote::SubmitRawTransactionBatch(
    std::span<const std::string> blobs) {
  std::vector<std::shared_ptr<SubmitCommand>> commands;
  for (const auto& blob : blobs) {
    auto command = std::make_shared<SubmitCommand>();
    command->TxBlob = blob;
    queue(command);
    commands.push_back(std::move(command));
  }
  return collect(commands);
}

Result<SubscribeResult> Remote::Subscribe(bool ledger, bool transactions, bool transactionsProposed,
                                          bool server) {
  auto command = std::make_shared<SubscribeCommand>();
  if (ledger) command->Streams.push_back("ledger");
  if (transactions) command->Streams.push_back("transactions");
  if (transactionsProposed) command->Streams.push_back("transactions_proposed");
  if (server) command->Streams.push_back("server");
  if (auto s = Run(command); !s) return Fail(s.error());
  // The reply must bring the opening state for these two streams when they were asked for; a reply
  // without it counts as a failure even though the command itself succeeded.
  if (ledger && !command->Result.Ledger) return Fail("Missing ledger subscribe response");
  if (server && !command->Result.Server) return Fail("Missing server subscribe response");
  return std::move(command->Result);
}

Result<LedgerResult> Remote::Ledger(uint32_t ledgerIndex, bool transactions) {
  auto command = std::make_shared<LedgerCommand>();
  command->LedgerIndex = ledgerIndex;
  command->Transactions = transactions;
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

// Runs task and then finish on a thread of its own, kept in tasks_ until a later spawn or the
// destructor joins it. Clearing out ended tasks here keeps the list from growing with every stream
// opened.
void Remote::spawn(std::function<void(std::stop_token)> task, std::function<void()> finish) {
  std::vector<Task> ended;  // joined once the lock is released: declared first, destroyed last
  std::lock_guard lock(tasksMu_);
  // With done flags false, true, false, the two running tasks move to the front and firstEnded
  // points at the third place. Their order may change, which does not matter here.
  auto firstEnded =
      std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); });
  std::move(firstEnded, tasks_.end(), std::back_inserter(ended));
  tasks_.erase(firstEnded, tasks_.end());
  // Shared between the thread and its Task, because tasks_ moves its elements about while the
  // thread is running.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Marked done before `finish`: whoever sees the stream close and starts the next one finds
  // this task ready to be joined.
  tasks_.push_back(Task{std::jthread([task = std::move(task), finish = std::move(finish),
                                      done](std::stop_token stop) {
                          task(stop);
                          done->store(true);
                          finish();
                        }),
                        done});
}

// Counts ended tasks too, until the next spawn removes them.
size_t Remote::TestOnlyTasksHeld() {
  std::lock_guard lock(tasksMu_);
  return tasks_.size();
}

Result<LedgerHeaderResult> Remote::LedgerHeader(uint32_t ledger) {
  auto command = std::make_shared<MembersCommand<LedgerHeaderResult>>(
      "ledger_header", boost::json::object{{"ledger", ledger}, {"Result", nullptr}}, true);
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

Result<FeeResult> Remote::Fee() {
  auto command = std::make_shared<MembersCommand<FeeResult>>(
      "fee", boost::json::object{{"Result", nullptr}}, true);
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

// Fetches a single page; for the next one the caller passes the marker from the result.
Result<LedgerDataResult> Remote::LedgerData(uint32_t ledger, std::optional<data::Hash256> marker) {
  boost::json::object members{{"ledger", ledger}};
  if (marker) members["marker"] = marker->String();
  auto command =
      std::make_shared<MembersCommand<LedgerDataResult>>("ledger_data", std::move(members));
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

// Returns at once, and a task fetches the pages. The channel has no buffer, so the next page is
// requested only after the reader has taken the current one.
std::shared_ptr<Chan<data::LedgerEntrySlice>> Remote::StreamLedgerData(uint32_t ledger) {
  auto out = std::make_shared<Chan<data::LedgerEntrySlice>>(0);
  auto task = [this, out, ledger](std::stop_token stop) {
    std::optional<data::Hash256> marker;
    for (;;) {
      boost::json::object members{{"ledger", ledger}, {"binary", true}};
      if (marker) members["marker"] = marker->String();
      auto command = std::make_shared<MembersCommand<BinaryLedgerDataResult>>("ledger_data",
                                                                              std::move(members));
      // The error goes to the log only; the reader of the channel just sees it close.
      if (auto s = Run(command); !s) {
        kronel::Errorln(s.error());
        break;
      }
      data::LedgerEntrySlice page;
      for (const auto& [dataText, indexText] : command->Result.State) {
        auto bytes = common::HexDecode(dataText + indexText);
        // An entry that cannot be read is logged and left out, so a page may hold fewer entries
        // than the server sent.
        if (!bytes) {
          kronel::Errorln(bytes.error(), dataText, indexText);
          continue;
        }
        // The trailing index becomes the entry's hash; the stream has no node id to give.
        data::ByteReader r(*bytes);
        auto entry = data::ReadLedgerEntry(r, data::Hash256{});
        if (!entry) {
          kronel::Errorln(entry.error(), dataText, indexText);
          continue;
        }
        page.push_back(std::move(*entry));
      }
      // The stop token ends a put that no reader takes up, so the destructor can join a task whose
      // stream was abandoned.
      if (!out->Put(std::move(page), stop)) break;
      if (!command->Result.Marker) break;
      marker = command->Result.Marker;
    }
  };
  spawn(std::move(task), [out] { out->Close(); });
  return out;
}

// Streams the transactions one by one while following the markers, and closes the channel at the
// end, after a failed request or when asked to stop.
std::shared_ptr<Chan<data::TransactionWithMetaData>> Remote::AccountTx(const data::Account& account,
                                                                       uint32_t pageSize,
                                                                       int64_t minLedger,
                                                                       int64_t maxLedger) {
  auto out = std::make_shared<Chan<data::TransactionWithMetaData>>(0);
  auto task = [this, out, account, pageSize, minLedger, maxLedger](std::stop_token stop) {
    // Kept as raw JSON and sent back unchanged, so nothing here depends on its form.
    std::optional<boost::json::value> marker;
    for (;;) {
      boost::json::object members{{"account", account.String()},
                                  {"ledger_index_min", minLedger},
                                  {"ledger_index_max", maxLedger}};
      // A page size of 0 means no limit member, which leaves the size to the server.
      if (pageSize != 0) members["limit"] = pageSize;
      if (marker) members["marker"] = *marker;
      auto command =
          std::make_shared<MembersCommand<AccountTxResult>>("account_tx", std::move(members));
      if (auto s = Run(command); !s) {
        kronel::Errorln(s.error());
        break;
      }
      // The break below leaves only the inner loop; the flag carries the stop to the outer one.
      bool stopped = false;
      for (auto& txm : command->Result.Transactions) {
        if (!out->Put(std::move(txm), stop)) {
          stopped = true;
          break;
        }
      }
      if (stopped || !command->Result.Marker) break;
      marker = command->Result.Marker;
    }
  };
  spawn(std::move(task), [out] { out->Close(); });
  return out;
}

Result<BookOffersResult> Remote::BookOffers(const data::Account& taker,
                                            std::optional<boost::json::value> ledgerIndex,
                                            const data::Asset& pays, const data::Asset& gets) {
  auto asset = [](const data::Asset& a) {
    boost::json::object o{{"currency", a.Currency}};
    // An asset without an issuer is sent with its currency alone, not with an empty issuer member.
    if (!a.Issuer.empty()) o["issuer"] = a.Issuer;
    return o;
  };
  boost::json::object members;
  if (ledgerIndex) members["ledger_index"] = *ledgerIndex;
  members["taker"] = taker.String();
  members["taker_pays"] = asset(pays);
  members["taker_gets"] = asset(gets);
  // One request with a fixed limit; no marker is followed afterwards.
  members["limit"] = 5000;
  members["Result"] = nullptr;
  auto command =
      std::make_shared<MembersCommand<BookOffersResult>>("book_offers", std::move(members), true);
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

Result<SubscribeResult> Remote::SubscribeOrderBooks(std::vector<OrderBook> books) {
  auto command = std::make_shared<SubscribeCommand>();
  command->Streams = {"ledger", "server"};
  command->Books = std::move(books);
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

namespace {

// An amount in its JSON form, as a request member.
Result<boost::json::value> amountMember(const data::Amount& amount) {
  std::string text = TRY(data::MarshalJSON(amount));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail(common::Sprintf("amount %s: %s", text, ec.message()));
  return v;
}

// [{"currency": ...}, ...]
boost::json::array currencyList(const std::vector<data::Currency>& currencies) {
  boost::json::array out;
  for (const auto& c : currencies) out.emplace_back(boost::json::object{{"currency", c.Machine()}});
  return out;
}

}  // namespace

Result<PathFindCreateResult> Remote::PathFindCreate(
    const data::Account& source, const data::Account& destination, const data::Amount& amount,
    std::optional<data::Amount> sendMax,
    std::optional<std::vector<data::Currency>> sourceCurrencies) {
  // Amounts are converted before the command is built, so one that cannot be marshalled fails here
  // with nothing sent.
  boost::json::value destinationAmount = TRY(amountMember(amount));
  boost::json::object members{{"subcommand", "create"},
                              {"source_account", source.String()},
                              {"destination_account", destination.String()},
                              {"destination_amount", std::move(destinationAmount)}};
  if (sendMax) members["send_max"] = TRY(amountMember(*sendMax));
  // No list and an empty list differ: nullopt leaves the member out, while an empty vector sends
  // an empty array.
  if (sourceCurrencies) members["source_currencies"] = currencyList(*sourceCurrencies);
  members["Result"] = nullptr;
  auto command =
      std::make_shared<MembersCommand<PathFindCreateResult>>("path_find", std::move(members), true);
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

Result<TavrinPathFindResult> Remote::TavrinPathFind(
    const data::Account& source, const data::Account& destination, const data::Amount& amount,
    std::optional<std::vector<data::Currency>> sourceCurrencies) {
  boost::json::object members{{"source_account", source.String()}};
  if (sourceCurrencies) members["source_currencies"] = currencyList(*sourceCurrencies);
  members["destination_account"] = destination.String();
  members["destination_amount"] = TRY(amountMember(amount));
  auto command = std::make_shared<MembersCommand<TavrinPathFindResult>>("tavrin_path_find",
                                                                        std::move(members));
  if (auto s = Run(command); !s) return Fail(s.error());
  return std::move(command->Result);
}

// Hands back the command itself, which the reply has filled in by the time Run returns.
Result<std::shared_ptr<LedgerClosedCommand>> Remote::GetLedgerClosed() {
  auto command = std::make_shared<LedgerClosedCommand>();
  if (auto s = Run(command); !s) return Fail(s.error());
  return command;
}

}  // namespace chain::websockets
