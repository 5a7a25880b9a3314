// What the node's servers read from a client before any method runs. The input's first line is a
// "Host" header, its second an "Origin" (absent when the line is missing), its third a request
// path; the rest is an RPC body or a WebSocket message.
// Properties: no input crashes; a cleaned path is clean (cleaning it again changes nothing, it
// starts with '/' and holds no empty, "." or ".." step); a request read from a body is read again
// the same from its own JSON text; no error quotes the input's secrets.

#include <boost/json/array.hpp>

#include "common/json/json.h"
#include "fuzz/fuzz.h"
#include "svcmain/servers/request.h"

namespace {

using common::Bytes;
namespace servers = svcmain::servers;

std::vector<Bytes> Seeds() {
  std::vector<std::string> texts = {
      "127.0.0.1:7545\n\n/v1/jsonrpc\n{\"id\":7.9,\"method\":\"ov_syncing\",\"params\":[]}",
      "localhost:7546\nhttp://localhost:7546\n/ws\n{\"id\":1,\"params\":[\"a\",{\"b\":1}]}",
      "[::1]:7544\nhttp://evil.example\n/v1//jsonrpc/./ov_getBalance/\n[1,2]",
      "evil.example:7545\nnull\n/../a/../../b\n{\"id\":-1,\"method\":5,\"params\":{}}",
      "::1\nhttp://u@[::1]:1/x\n//\n{\"id\":1e300,\"method\":\"m\",\"params\":[]} {",
  };
  std::vector<Bytes> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

std::string_view cutLine(std::string_view& rest, bool& found) {
  size_t nl = rest.find('\n');
  found = nl != std::string_view::npos;
  std::string_view line = rest.substr(0, nl);
  rest = found ? rest.substr(nl + 1) : std::string_view();
  return line;
}

void checkClean(std::string_view path) {
  std::string clean = servers::CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/', "cleaned path does not start with a slash");
  FUZZ_CHECK(servers::CleanPath(clean) == clean, "cleaning a clean path changed it");
  FUZZ_CHECK(clean.find("//") == std::string::npos, "cleaned path holds an empty step");
  FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos,
             "cleaned path holds a dot step");
}

void checkRequest(const boost::json::object& object, bool methodOptional) {
  auto request = servers::ReadRequest(object, methodOptional);
  if (!request) {
    fuzz::CheckNoSecret(request.error().Message());
    return;
  }
  (void)servers::ParamsText(request->params);
  auto text = common::json::Marshal(object);
  FUZZ_CHECK(text.has_value(), "a parsed request has no JSON text");
  auto again = servers::ParseObject(*text);
  FUZZ_CHECK(again.has_value(), "a request's own text does not parse");
  auto second = servers::ReadRequest(*again, methodOptional);
  FUZZ_CHECK(second && second->id == request->id && second->method == request->method &&
                 second->params == request->params,
             "a request read again from its text differs");
}

void Run(fuzz::Input in) {
  std::string_view rest = common::AsText(in);
  bool found = false, hasOrigin = false;
  std::string_view host = cutLine(rest, found);
  std::string_view origin = cutLine(rest, hasOrigin);
  std::string_view path = cutLine(rest, found);
  (void)servers::HostAllowed(host, "localhost");
  (void)servers::HostAllowed(host, origin);
  (void)servers::SameOrigin(hasOrigin, origin, host);
  (void)servers::SplitTarget(path);
  checkClean(path);
  (void)servers::TestPage(host);

  auto object = servers::ParseObject(rest);
  if (!object) {
    fuzz::CheckNoSecret(object.error().Message());
    return;
  }
  checkRequest(*object, false);
  checkRequest(*object, true);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
