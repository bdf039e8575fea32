// One hub instance's link to Redis (several instances): a command connection and a
// subscriber connection, both hiredis asynchronous contexts driven by the hub's Asio loop.
// Redis unreachable is a normal state: commands answer at once with no reply, the link
// logs it at most once a minute and reconnects with back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"

namespace boost::asio {
class io_context;
}

namespace hub {

// A Redis reply, copied out of hiredis.
struct RedisReply {
  enum Type { nil, status, error, string, integer, array } type = nil;
  std::string str;  // status, error, string
  long long num = 0;
  std::vector<RedisReply> items;
  bool isString() const { return type == string; }
};

class RedisLink {
 public:
  struct Options {
    std::string address;   // "host:port" or "unix:/path/to/socket"
    std::string password;  // sent with AUTH first on every connection ("" none)
    Duration retryMin = milliseconds(200);
    Duration retryMax = seconds(5);
    Duration replyTimeout = seconds(3);  // a silent connection is dropped after this
    Duration logEvery = minutes(1);
  };
  using Logger = std::function<void(const std::string&)>;

  RedisLink(boost::asio::io_context& io, const Time& time, Options opts, Logger log);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Connects (and keeps reconnecting until stop()).
  void start();
  void stop();
  // Both connections are up and the subscriptions are made.
  bool up() const;

  // One command; done gets the reply, or nullptr when Redis is unreachable or the connection
  // failed before the reply came. done is always called, never from inside command().
  void command(std::vector<std::string> args, std::function<void(const RedisReply*)> done);
  // The same, for callers that do not need the answer.
  void send(std::vector<std::string> args);

  // Messages on a channel (subscribed again on every reconnection).
  void subscribe(const std::string& channel, std::function<void(std::string_view)> onMessage);
  // Called each time both connections are (again) up, after the subscriptions are made.
  void onUp(std::function<void()> f);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace hub
