// The discovery document: which answers name a hub the agent may use.
#include "discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovi;

namespace {

TEST(Discovery, OnlyAnOkObjectWithAWssHubNamesOne) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::vector<Case> cases = {
      {200, R"({"hub":"wss://h.example"})", "wss://h.example"},
      {200, R"({"v":1,"hub":"wss://h.example:8443/base","other":[1,2]})",
       "wss://h.example:8443/base"},
      // The member's name in any case.
      {200, R"({"HUB":"wss://h.example"})", "wss://h.example"},
      // Only the first JSON value counts: what follows it is not read.
      {200, R"({"hub":"wss://h.example"} trailing {"hub":"wss://x"})", "wss://h.example"},
      {200, " \n{\"hub\":\"wss://h.example\"}\n", "wss://h.example"},
      // Any other status, a redirect too.
      {301, R"({"hub":"wss://h.example"})", ""},
      {404, R"({"hub":"wss://h.example"})", ""},
      // Plain WebSockets, other schemes, the scheme in capitals, a prefix only alike.
      {200, R"({"hub":"ws://127.0.0.1:9000"})", ""},
      {200, R"({"hub":"https://h.example"})", ""},
      {200, R"({"hub":"WSS://h.example"})", ""},
      {200, R"({"hub":" wss://h.example"})", ""},
      // No object, no string, no member.
      {200, R"([{"hub":"wss://h.example"}])", ""},
      {200, R"("wss://h.example")", ""},
      {200, R"({"hub":5})", ""},
      {200, R"({"hub":null})", ""},
      {200, R"({"hubs":"wss://h.example"})", ""},
      {200, "", ""},
      {200, R"({"hub":"wss://h.example")", ""},
      // Nesting deeper than any record needs drops the whole answer.
      {200, R"({"hub":"wss://h.example","x":)" + deep + "}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hubFromDiscovery(c.status, c.body), c.want) << c.status << " " << c.body;
  }
}

}  // namespace
