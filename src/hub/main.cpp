// tovi-hub: the signalling hub agents and phones reach.
//
//   tovi-hub -config hub.json                 serve
//   tovi-hub -config hub.json enroll 10m      let new pcs register for 10 minutes (closed policy)
//   tovi-hub -config hub.json allow PC        add a pc (its first connection sets its key)
//   tovi-hub -config hub.json remove PC       forget a pc
//   tovi-hub -config hub.json list            list registered pcs
//   tovi-hub -config hub.json stats           the registry's size
//   tovi-hub -local DIR [-lan IP] [-port N]   local mode for a home network
// clang-format off
#include <utility>  // first: the Asio coroutine headers use std::exchange
// clang-format on
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "core.h"
#include "gate.h"
#include "local.h"
#include "redis.h"
#include "redis_state.h"
#include "server.h"
#include "state.h"

using namespace hub;

namespace {

// Log lines go to standard error, apart from the local-mode summary that main prints to standard
// output.
void logLine(const std::string& msg) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, msg.c_str());
  std::fflush(stderr);
}

const char* kUsage =
    "usage: tovi-hub -config FILE [enroll DURATION | allow PC | remove PC | list | stats]\n"
    "       tovi-hub -local DIR [-lan IP] [-port N]\n";

// "10m", "2h", "90s", "1d" -> seconds; -1 when malformed.
long long durationSeconds(const std::string& s) {
  if (s.size() < 2) return -1;
  long long n = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    // The size test runs before the multiplication, so n ends at 10000000009 at most, and even
    // times 86400 it fits a long long. "2h" gives n = 2 and then 7200.
    if (s[i] < '0' || s[i] > '9' || n > 1000000000) return -1;
    n = n * 10 + (s[i] - '0');
  }
  switch (s.back()) {
    case 's':
      return n;
    case 'm':
      return n * 60;
    case 'h':
      return n * 3600;
    case 'd':
      return n * 86400;
  }
  // The last character is always taken as the unit, so a bare "10" ends here as malformed.
  return -1;
}

// The registry's administration: the SQLite file, or with several instances the shared Redis.
template <class R>
int adminOn(R* reg, const std::vector<std::string>& cmd);

int admin(const Config& cfg, const std::vector<std::string>& cmd) {
  std::string err;
  // With Redis configured the commands go to the shared registry and the local SQLite file is not
  // opened.
  if (!cfg.redis.empty()) {
    auto reg = RedisAdmin::connect(cfg.redis, cfg.redisPassword, err);
    if (!reg) {
      std::fprintf(stderr, "registry: %s\n", err.c_str());
      return 1;
    }
    return adminOn(reg.get(), cmd);
  }
  auto reg = SqliteRegistry::open(cfg.dataDir + "/hub.db", err);
  if (!reg) {
    std::fprintf(stderr, "registry: %s\n", err.c_str());
    return 1;
  }
  return adminOn(reg.get(), cmd);
}

// A template, so that both registry classes can be used as long as they offer the same method
// names. The changing commands leave their error in err, which is reported once at the end. The
// result is the exit status: 0 done, 1 the registry failed, 2 wrong usage.
template <class R>
int adminOn(R* reg, const std::vector<std::string>& cmd) {
  std::string err;
  const int64_t now = realTime().unixSeconds();
  // The word count is part of each test, so a missing or extra argument falls through to the usage
  // text.
  if (cmd[0] == "enroll" && cmd.size() == 2) {
    const long long secs = durationSeconds(cmd[1]);
    if (secs < 0) {
      std::fprintf(stderr, "enroll: a duration like 10m, 2h or 90s\n");
      return 2;
    }
    // The end is stored as an absolute time, counted from now and not from an earlier window; "0s"
    // sets it to the present moment.
    err = reg->setEnrolUntil(now + secs);
    if (err.empty()) std::printf("new pcs may register for %lld s\n", secs);
  } else if (cmd[0] == "allow" && cmd.size() == 2) {
    err = reg->allow(cmd[1], now);
  } else if (cmd[0] == "remove" && cmd.size() == 2) {
    err = reg->remove(cmd[1]);
  } else if (cmd[0] == "list" && cmd.size() == 1) {
    for (const auto& r : reg->list()) {
      std::printf("%s %s first %lld last %lld\n", r.pc.c_str(), r.hasKey ? "key" : "waiting",
                  static_cast<long long>(r.firstSeen), static_cast<long long>(r.lastSeen));
    }
  } else if (cmd[0] == "stats" && cmd.size() == 1) {
    const RegistryStats s = registryStats(reg->list());
    std::printf("pcs %zu: %zu came back, %zu connected once, %zu waiting for their first\n", s.pcs,
                s.returned, s.once, s.waiting);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Reads the arguments, then the configuration, and either runs one administration command or
// serves until a signal. The serving objects are locals that refer to one another, so each is
// declared after those it uses and destroyed before them. Callbacks capture these locals by
// reference, which holds because io.run() ends before main returns.
int main(int argc, char** argv) {
  std::string configPath;
  LocalOptions local;
  bool localMode = false;
  std::vector<std::string> cmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Drops one of two leading dashes, so --config works like -config.
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again. It fails when nothing follows.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string port;
    if (a == "-config") {
      // The comma expression prints the usage and yields 2 as the exit status.
      if (!value(configPath)) return std::fputs(kUsage, stderr), 2;
    } else if (a == "-local") {
      localMode = true;
      if (!value(local.dir)) return std::fputs(kUsage, stderr), 2;
    } else if (a == "-lan") {
      if (!value(local.lan)) return std::fputs(kUsage, stderr), 2;
    } else if (a == "-port") {
      if (!value(port)) return std::fputs(kUsage, stderr), 2;
      char* end = nullptr;
      const long p = std::strtol(port.c_str(), &end, 10);
      // *end catches trailing text such as "80x", and an empty value parses as 0 and fails too.
      // The range is checked before the cast could cut the number.
      if (*end || p <= 0 || p > 65535) return std::fputs(kUsage, stderr), 2;
      local.port = static_cast<unsigned short>(p);
    } else if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return std::fputs(kUsage, stderr), 2;
    } else {
      cmd.push_back(a);
    }
  }
  // Exactly one mode must be chosen: the two sides are equal when both options are given or
  // neither is.
  if (localMode == !configPath.empty()) return std::fputs(kUsage, stderr), 2;

  Config cfg;
  const std::string err = localMode ? localConfig(local, cfg) : loadConfig(configPath, cfg);
  if (!err.empty()) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 1;
  }
  // Commands finish here, before any port is opened; they work with -local as well as with
  // -config.
  if (!cmd.empty()) return admin(cfg, cmd);
  mkdir(cfg.dataDir.c_str(), 0700);

  const Time& time = realTime();
  std::string regErr;
  auto registry = SqliteRegistry::open(cfg.dataDir + "/hub.db", regErr);
  if (!registry) {
    std::fprintf(stderr, "registry: %s\n", regErr.c_str());
    return 1;
  }
  // Only this thread runs the context, so the handlers set up below run one at a time.
  boost::asio::io_context io(1);
  MemoryDirectory memDir(time);
  MemoryLimiter memLimiter(time);
  // The in-memory versions are the default; the Redis block swaps these pointers before the core
  // and the gate receive them.
  Directory* dir = &memDir;
  Limiter* limiter = &memLimiter;
  Registry* reg = registry.get();
  // Several instances: the shared state in Redis, each instance's messages on its channel.
  std::unique_ptr<RedisLink> redis;
  std::unique_ptr<RedisDirectory> redisDir;
  std::unique_ptr<RedisLimiter> redisLimiter;
  std::unique_ptr<RedisRegistry> redisReg;
  std::unique_ptr<RedisBus> bus;
  // The bus needs a callback into the core, and the core needs the bus. The callback captures this
  // pointer by reference and ignores messages until it is set below.
  Core* corePtr = nullptr;
  if (!cfg.redis.empty()) {
    RedisLink::Options ro;
    ro.address = cfg.redis;
    ro.password = cfg.redisPassword;
    redis = std::make_unique<RedisLink>(io, time, ro, logLine);
    redisDir = std::make_unique<RedisDirectory>(*redis, time, cfg.instance);
    redisLimiter = std::make_unique<RedisLimiter>(*redis, time);
    redisReg = std::make_unique<RedisRegistry>(*redis, *registry);
    bus = std::make_unique<RedisBus>(*redis, cfg.instance, [&corePtr](std::string_view t) {
      if (corePtr) corePtr->busMessage(t);
    });
    dir = redisDir.get();
    limiter = redisLimiter.get();
    reg = redisReg.get();
  }
  // bus.get() is null when no Redis is configured.
  Core core({time, *dir, *limiter, logLine, bus.get()},
            {cfg.limits, cfg.ice, cfg.appURL(), cfg.instance});
  corePtr = &core;
  AgentGate gate(time, *reg, *limiter, cfg.limits, cfg.policy, logLine);
  Server server({io, time, core, gate, logLine}, cfg);
  if (std::string e = server.start(); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  // The link starts only once the core can receive bus messages and the server has started, so a
  // failed start leaves before it.
  if (redis) {
    logLine("instance " + cfg.instance + " sharing state through redis " + cfg.redis);
    redis->start();
  }
  for (size_t i = 0; i < cfg.listen.size(); ++i) {
    logLine(std::string("listening on ") + (cfg.listen[i].tls ? "https://" : "http://") +
            cfg.listen[i].host + ":" + std::to_string(server.port(i)));
  }
  if (localMode) {
    // Listener 0 is the loopback one, which localConfig puts first.
    const std::string agentURL = "ws://127.0.0.1:" + std::to_string(server.port(0));
    // The temporary stream closes at the end of this statement, so the file is written before the
    // summary appears.
    std::ofstream(cfg.dataDir + "/local.json")
        << nlohmann::json{{"agent", agentURL}, {"phone", cfg.appURL() + "/"}}.dump() << "\n";
    std::printf("Hub for this network is running.\n  agent: %s\n  phone: %s/\n", agentURL.c_str(),
                cfg.appURL().c_str());
    std::fflush(stdout);
  }

  // Liveness once a second, limiter housekeeping once a minute, pcs that never came back
  // forgotten once an hour (and at start).
  auto forget = [&] {
    // Works on the SQLite registry itself, also when the gate uses the Redis one.
    const int n = registry->forgetUnreturned(time.unixSeconds() - kForgetUnreturnedSeconds);
    if (n > 0) logLine("forgot " + std::to_string(n) + " pcs that never came back");
  };
  forget();
  boost::asio::steady_timer ticker(io);
  int ticks = 0;
  // A std::function so that the handler can call it again. The next wait is set after the work is
  // done, so ticks never pile up, and a slow tick only delays the next one.
  std::function<void()> arm = [&] {
    ticker.expires_after(seconds(1));
    ticker.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      core.tick();
      if (++ticks % 60 == 0) {
        limiter->purge();
        registry->flushSeen();
      }
      // 3600 is a multiple of 60, so flushSeen() has just run in the same tick when forget() does.
      if (ticks % 3600 == 0) forget();
      arm();
    });
  };
  arm();

  boost::asio::signal_set hup(io, SIGHUP);
  // A wait delivers one signal, so the handler must arm itself again or the next SIGHUP would go
  // unheeded. A failed reload is logged and the hub runs on.
  std::function<void()> onHup = [&] {
    hup.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      const std::string e = server.reloadTls();
      logLine(e.empty() ? "tls reloaded" : "tls reload: " + e);
      onHup();
    });
  };
  onHup();
  boost::asio::signal_set quit(io, SIGINT, SIGTERM);
  quit.async_wait([&](const boost::system::error_code&, int) {
    logLine("stopping");
    server.stop();
    if (redis) redis->stop();
    // Makes run() return without waiting for handlers still pending, so the server and the Redis
    // link are told to stop first.
    io.stop();
  });
  io.run();
  return 0;
}
