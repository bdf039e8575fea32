// An upgrade request as it arrives: Beast's request parser with the hub's header limit,
// then the target, the agent's credential and the client address from X-Forwarded-For.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>

#include "proto.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  const auto target = req.target();
  auto t = hub::parseTarget(std::string_view(target.data(), target.size()));
  if (t) (void)hub::agentCredential(*t);
  static const std::vector<hub::Cidr> trusted = {*hub::parseCidr("127.0.0.0/8"),
                                                 *hub::parseCidr("fd00::/8")};
  const auto xff = req["X-Forwarded-For"];
  const hub::Ip peer = *hub::parseIp("127.0.0.1");
  const hub::Ip client =
      hub::clientAddress(peer, std::string_view(xff.data(), xff.size()), trusted);
  (void)hub::addressKey(client);
  const auto origin = req[http::field::origin];
  (void)hub::parseIp(std::string_view(origin.data(), origin.size()));
  return 0;
}
