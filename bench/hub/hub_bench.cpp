// Hub figures on loopback (a benchmark, not a test): starts build/tovi-hub with raised limits,
// then
//   1. holds N idle agent connections and reports the hub's resident memory per connection,
//   2. relays messages phone -> agent -> phone over P pairs: messages relayed per second with
//      a window of W messages in flight per pair, and the one-way relay latency (median, p99)
//      with one message in flight.
// With -instances 2, it starts redis-server and two instances sharing it, holds the idle agents
// spread over both (memory per instance), and measures the relay latency with agent and phone
// on the same instance against agent and phone on different ones.
// Usage: build/bench/hub_bench [-idle 10000] [-pairs 8] [-window 16] [-seconds 5] [-instances 2]
// clang-format off
#include <utility>  // first: the Asio coroutine headers use std::exchange
// clang-format on
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_proc.h"
#include "proto.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Handed to posix_spawn in main, so that the hub inherits this program's environment.
extern char** environ;

namespace {

using bench::freePort;
using bench::pct;
using bench::rssKiB;
using bench::spawn;
using bench::waitPort;

using Ws = websocket::stream<beast::tcp_stream>;

// Pads to 22 characters: pcOf(7) is "bench7" and sixteen x. The digits end at the first x, so
// different numbers give different ids. Callers keep their number ranges apart: with the default
// counts the relay uses 0 to 7, the latency runs 1000, 3000 and 4000, and the idle agents start at
// 100000 and 200000.
std::string pcOf(int i) {
  std::string s = "bench" + std::to_string(i);
  s.resize(22, 'x');
  return s;
}

// TCP connect, then the WebSocket handshake; a failure of either is thrown, and the idle openers
// in main catch and count it. Agents pass an empty origin and send no Origin header, phones pass
// the hub's public URL.
awaitable<std::unique_ptr<Ws>> dial(unsigned short port, const std::string& target,
                                    const std::string& origin) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  // The idle agents are held without traffic, so no stream timeout may run on them.
  beast::get_lowest_layer(*ws).expires_never();
  if (!origin.empty()) {
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
  }
  co_await ws->async_handshake("127.0.0.1", target, use_awaitable);
  co_return ws;
}

// Reads one message into a buffer of its own, for the setup exchanges. A closed connection or text
// that is not JSON throws.
awaitable<json> readJson(Ws& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, use_awaitable);
  co_return json::parse(beast::buffers_to_string(b.data()));
}

awaitable<void> writeJson(Ws& ws, const json& j) {
  // asio::buffer does not copy: the text has to stay in the coroutine's frame until the write has
  // completed.
  const std::string s = j.dump();
  co_await ws.async_write(asio::buffer(s), use_awaitable);
}

// Both streams are bound to the io_context they were dialled on, which has to outlive the pair.
struct Pair {
  std::unique_ptr<Ws> agent, phone;
};

// Opens the pairs one after another, since an agent has to be greeted before its phone asks for it
// by id. A phonePort of 0 puts the phone on the agent's port; any other value also brings the
// pause below, even when it equals port. The caller runs the io_context until this has ended and
// only then uses out.
awaitable<void> openPairs(unsigned short port, const std::string& origin, int n, int base,
                          std::vector<Pair>& out, unsigned short phonePort = 0) {
  for (int i = 0; i < n; ++i) {
    Pair p;
    p.agent =
        co_await dial(port, "/ws/agent?key=" + std::string(43, 'k') + "&pc=" + pcOf(base + i), "");
    co_await readJson(*p.agent);  // the "hub" greeting
    if (phonePort != 0) {
      // Another instance learns where the agent is through Redis: give it a moment.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(use_awaitable);
    }
    p.phone = co_await dial(phonePort ? phonePort : port, "/ws/phone", origin);
    const json open = {{"t", "open"}, {"pc", pcOf(base + i)}};
    co_await writeJson(*p.phone, open);
    co_await readJson(*p.phone);  // ready
    out.push_back(std::move(p));
  }
}

// The agent side of a pair: answers each relayed hello with an offer carrying its number.
awaitable<void> echoAgent(Ws& agent, std::vector<double>* toAgent, const bool* stop) {
  beast::flat_buffer b;
  beast::error_code ec;
  // stop is looked at between messages. It does not interrupt a pending read, which ends when the
  // connection fails or the io_context is no longer run.
  while (!*stop) {
    // redirect_error puts a closed connection into ec, so the coroutine ends quietly instead of
    // throwing.
    co_await agent.async_read(b, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Taken before parsing, so that the JSON work here does not count as relay latency.
    const auto now = Clock::now().time_since_epoch().count();
    json m = json::parse(beast::buffers_to_string(b.data()));
    // The buffer is reused: without this the next message would be appended to this one and the
    // parse would fail.
    b.consume(b.size());
    if (m["t"] != "from") continue;
    // keyId carries the phone's send time as text. Both ends read the steady clock of this one
    // process, so the difference is the one-way delay: with nanosecond ticks, 1,250,000 of them /
    // 1e6 = 1.25 ms.
    const long long sent = std::stoll(m["m"]["keyId"].get<std::string>());
    if (toAgent) toAgent->push_back(static_cast<double>(now - sent) / 1e6);
    // sid goes back unchanged to name the phone's session, and a fresh send time lets the way back
    // be measured on its own.
    json reply = {{"t", "to"},
                  {"sid", m["sid"]},
                  {"m", {{"t", "offer"}, {"sent", Clock::now().time_since_epoch().count()}}}};
    const std::string s = reply.dump();
    co_await agent.async_write(asio::buffer(s), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

// The phone side: keeps `window` hellos in flight until `until`; counts replies.
awaitable<void> drivePhone(Ws& phone, int window, Clock::time_point until, long long* done,
                           std::vector<double>* toPhone) {
  // Built anew for each message, because keyId is the moment of sending.
  auto hello = [] {
    return json{
        {"t", "to"},
        {"m", {{"t", "hello"}, {"keyId", std::to_string(Clock::now().time_since_epoch().count())}}}}
        .dump();
  };
  int inFlight = 0;
  // Fills the window first. From then on each reply releases one new hello, which keeps the number
  // in flight constant until the deadline.
  for (; inFlight < window; ++inFlight) {
    const std::string s = hello();
    co_await phone.async_write(asio::buffer(s), use_awaitable);
  }
  beast::flat_buffer b;
  // After the deadline nothing new is sent and the loop drains: with a window of 16, the last
  // sixteen replies take inFlight from 16 to 0 and the coroutine returns.
  while (inFlight > 0) {
    co_await phone.async_read(b, use_awaitable);
    const auto now = Clock::now().time_since_epoch().count();
    json m = json::parse(beast::buffers_to_string(b.data()));
    b.consume(b.size());
    // Other message types answer no hello, so they must not free a place in the window.
    if (m["t"] != "from") continue;
    --inFlight;
    ++*done;
    if (toPhone)
      toPhone->push_back(static_cast<double>(now - m["m"]["sent"].get<long long>()) / 1e6);
    if (Clock::now() < until) {
      const std::string s = hello();
      co_await phone.async_write(asio::buffer(s), use_awaitable);
      ++inFlight;
    }
  }
}

// Relay latency with one message in flight on one pair (agent on agentPort, phone on
// phonePort, 0 for the same): phone->agent and agent->phone, in ms.
void latency(unsigned short agentPort, unsigned short phonePort, const std::string& origin,
             int base, const char* what) {
  std::vector<double> toAgent, toPhone;
  bool stop = false;
  asio::io_context io2(1);  // outlives the connections bound to it
  std::vector<Pair> one;
  asio::co_spawn(io2, openPairs(agentPort, origin, 1, base, one, phonePort), asio::detached);
  // run() returns once openPairs has ended, so one can be used below. Without restart() the
  // context would stay stopped and the later run_for would return at once.
  io2.run();
  io2.restart();
  long long n = 0;
  const auto until = Clock::now() + std::chrono::seconds(3);
  asio::co_spawn(io2, echoAgent(*one[0].agent, &toAgent, &stop), asio::detached);
  asio::co_spawn(io2, drivePhone(*one[0].phone, 1, until, &n, &toPhone), asio::detached);
  // The phone sends for 3 s, and the fourth second lets the last reply arrive. A time limit is
  // needed because echoAgent's read stays pending, so plain run() would not return.
  io2.run_for(std::chrono::seconds(4));
  stop = true;
  std::printf(
      "relay latency %s, one in flight (%lld round trips): phone->agent median %.3f ms p99 "
      "%.3f ms; agent->phone median %.3f ms p99 %.3f ms\n",
      what, n, pct(toAgent, 50), pct(toAgent, 99), pct(toPhone, 50), pct(toPhone, 99));
}

constexpr const char* kUsage =
    "usage: hub_bench [-idle N] [-pairs N] [-window N] [-seconds S] [-instances 1|2]\n"
    "  -idle N       idle agent connections to hold (10000)\n"
    "  -pairs N      phone and agent pairs relaying messages (8)\n"
    "  -window N     messages in flight per pair (16)\n"
    "  -seconds S    how long the relay runs (5)\n"
    "  -instances 2  two hub instances sharing a redis-server (1: one hub)\n"
    "Starts ../tovi-hub beside this program (or $TOVI_HUB) and prints its figures.\n";

// The number in text when it lies within [lo, hi], else nothing.
std::optional<double> number(const char* text, double lo, double hi) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The whole text must be a number: "12x" leaves end at the x, and a text with no number leaves
  // end at its start. Writing the range test as a negation also rejects NaN, for which both
  // comparisons are false.
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered, so each figure shows as soon as it is ready, even through a pipe.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int idle = 10000, pairs = 8, window = 16, instances = 1;
  double secs = 5;
  // One row per option: the range accepted and the variable to set. Whole-number options are
  // parsed as double and truncated, so "-pairs 2.9" gives 2; their upper bounds all fit an int.
  struct Flag {
    const char* name;
    double lo, hi;
    std::function<void(double)> set;
  };
  const Flag flags[] = {
      {"-idle", 0, 1e7, [&](double v) { idle = static_cast<int>(v); }},
      {"-pairs", 1, 1e4, [&](double v) { pairs = static_cast<int>(v); }},
      {"-window", 1, 1e6, [&](double v) { window = static_cast<int>(v); }},
      {"-seconds", 0.1, 1e5, [&](double v) { secs = v; }},
      {"-instances", 1, 2, [&](double v) { instances = static_cast<int>(v); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const Flag* f = nullptr;
    for (const auto& c : flags)
      if (a == c.name) f = &c;
    // A known flag without a value and an unknown flag both end as nullopt; f tells the two
    // messages apart.
    const auto v = f && i + 1 < argc ? number(argv[i + 1], f->lo, f->hi) : std::nullopt;
    if (!v) {
      std::fprintf(stderr, "hub_bench: %s %s\n", f ? "bad value for" : "unknown flag", a.c_str());
      std::fputs(kUsage, stderr);
      return 2;
    }
    f->set(*v);
    ++i;
  }
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  // A held agent takes one descriptor here and one in the hub, which inherits this limit. The
  // default 10000 agents ask for at least 21000. Raising the hard limit needs privilege, so on
  // refusal the soft limit goes up to the existing hard limit instead.
  nofile.rlim_cur = nofile.rlim_max =
      std::max<rlim_t>(nofile.rlim_max, static_cast<rlim_t>(idle) * 2 + 1000);
  if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  // The hub, with limits raised for one client address.
  char tmpl[] = "/tmp/tovi-hub-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const unsigned short port = freePort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  json cfg = {{"listen", {{{"addr", "127.0.0.1:" + std::to_string(port)}}}},
              {"publicURL", origin},
              {"dataDir", dir},
              {"limits",
               {{"agentUpgradesPerAddr", 1000000},
                {"maxPerAddress", 1000000},
                {"maxPerSubnet", 1000000},
                {"maxUnfinishedPerAddress", 1000000},
                {"newPcsPerNetwork", 1000000},
                {"maxConnections", 1000000},
                {"openPcPerAddr", 1000000},
                {"helloGap", 0},
                {"helloPerPc", 100000000}}}};
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // hub reads it.
  std::ofstream(dir + "/hub.json") << cfg.dump();
  std::string exe = argv[0];
  // build/bench/hub_bench gives build/bench/../tovi-hub; TOVI_HUB, when set, replaces the path.
  exe = exe.substr(0, exe.rfind('/')) + "/../tovi-hub";
  if (const char* e = std::getenv("TOVI_HUB")) exe = e;
  const std::string cfgPath = dir + "/hub.json";
  const std::string logPath = dir + "/hub.log";
  std::vector<char*> args = {exe.data(), const_cast<char*>("-config"),
                             const_cast<char*>(cfgPath.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t hub = 0;
  if (posix_spawn(&hub, exe.c_str(), &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return 1;
  }
  asio::io_context io(1);
  // Up to 100 tries 50 ms apart, about 5 s, for the hub to accept connections.
  for (int i = 0; i < 100; ++i) {
    beast::error_code ec;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    usleep(50000);
  }
  // Read once the hub listens and before the agents connect, so that the growth up to withIdle is
  // theirs.
  const long base = rssKiB(hub);

  // 1. Idle agents.
  std::vector<std::unique_ptr<Ws>> held;
  held.reserve(static_cast<size_t>(idle));
  int next = 0, failed = 0;
  const auto t0 = Clock::now();
  // Main starts 64 of these, so at most 64 connections are being set up at a time. They share
  // plain ints because a single thread runs io and there is no suspension between the test of next
  // and its increment. A failed number is counted and not tried again.
  auto opener = [&]() -> awaitable<void> {
    while (next < idle) {
      const int i = next++;
      try {
        auto ws = co_await dial(
            port, "/ws/agent?key=" + std::string(43, 'k') + "&pc=" + pcOf(100000 + i), "");
        co_await readJson(*ws);
        // held lives until main ends, so this side keeps the idle sockets open during the relay
        // and latency phases too.
        held.push_back(std::move(ws));
      } catch (const std::exception&) {
        ++failed;
      }
    }
  };
  for (int k = 0; k < 64; ++k) asio::co_spawn(io, opener(), asio::detached);
  io.run();
  io.restart();
  const double openSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  usleep(500000);
  const long withIdle = rssKiB(hub);
  std::printf("idle agent connections held: %zu (failed %d), opened in %.1f s\n", held.size(),
              failed, openSecs);
  std::printf(
      "hub resident memory: %.1f MiB at start, %.1f MiB with them: %.1f KiB per connection\n",
      static_cast<double>(base) / 1024, static_cast<double>(withIdle) / 1024,
      held.empty() ? 0.0 : static_cast<double>(withIdle - base) / static_cast<double>(held.size()));

  // 2. Relay.
  std::vector<Pair> ps;
  asio::co_spawn(io, openPairs(port, origin, pairs, 0, ps), asio::detached);
  io.run();
  io.restart();
  bool stop = false;
  long long done = 0;
  {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(secs));
    for (auto& p : ps) {
      // No vector is passed in this phase: it counts round trips and records no latencies.
      asio::co_spawn(io, echoAgent(*p.agent, nullptr, &stop), asio::detached);
      asio::co_spawn(io, drivePhone(*p.phone, window, until, &done, nullptr), asio::detached);
    }
    const auto start = Clock::now();
    auto ticker = std::make_shared<asio::steady_timer>(io);
    // Runs until every phone has its replies; the agents' reads stay pending, so stop by count.
    while (Clock::now() < until + std::chrono::seconds(2)) {
      io.run_for(std::chrono::milliseconds(100));
      if (Clock::now() >= until) break;
    }
    // Half a second more for the replies still in flight at the deadline. It counts in el, just as
    // those replies count in done.
    io.run_for(std::chrono::milliseconds(500));
    const double el = std::chrono::duration<double>(Clock::now() - start).count();
    // One round trip is two relayed messages, hello and offer: 11,000 round trips in 5.5 s print
    // as 2000 round trips/s and 4000 messages/s.
    std::printf(
        "relay: %d pairs, %d in flight each: %.0f round trips/s = %.0f messages relayed/s\n", pairs,
        window, static_cast<double>(done) / el, 2 * static_cast<double>(done) / el);
  }
  stop = true;
  // Runs on an io_context of its own; io, with the echo agents still suspended on it, is not run
  // again.
  latency(port, 0, origin, 1000, "in one process");
  kill(hub, SIGTERM);
  // Waits until the hub has exited, so it takes no processor time from the two-instance run.
  waitpid(hub, nullptr, 0);

  if (instances == 2) {
    // Two instances sharing a redis-server of their own, one public origin.
    const unsigned short rport = freePort(), pa = freePort(), pb = freePort();
    // Without an append-only file, Redis does not log each write to disk, which would add to the
    // latencies measured.
    const pid_t redis = spawn({"redis-server", "--bind", "127.0.0.1", "--port",
                               std::to_string(rport), "--save", "", "--appendonly", "no"},
                              dir + "/redis.log");
    waitPort(rport, 100);
    const std::string pub = "http://127.0.0.1:" + std::to_string(pa);
    pid_t hubs[2] = {0, 0};
    const unsigned short ports[2] = {pa, pb};
    for (int k = 0; k < 2; ++k) {
      // Address, data directory and name differ per instance. publicURL is the same for both, so a
      // phone can present one origin at either port.
      json c = cfg;
      c["listen"] = {{{"addr", "127.0.0.1:" + std::to_string(ports[k])}}};
      c["publicURL"] = pub;
      c["dataDir"] = dir + "/i" + std::to_string(k);
      c["instance"] = k == 0 ? "a" : "b";
      c["redis"] = "127.0.0.1:" + std::to_string(rport);
      const std::string path = dir + "/hub" + std::to_string(k) + ".json";
      std::ofstream(path) << c.dump();
      hubs[k] = spawn({exe, "-config", path}, dir + "/hub" + std::to_string(k) + ".log");
      waitPort(ports[k], 100);
    }
    usleep(300000);  // both connected to redis
    long base2[2] = {rssKiB(hubs[0]), rssKiB(hubs[1])};
    std::vector<std::unique_ptr<Ws>> held2;
    int next2 = 0, failed2 = 0;
    auto opener2 = [&]() -> awaitable<void> {
      // Twice idle in total: even numbers go to the first port and odd ones to the second, so each
      // instance is offered idle agents.
      while (next2 < 2 * idle) {
        const int i = next2++;
        try {
          auto ws = co_await dial(
              ports[i % 2], "/ws/agent?key=" + std::string(43, 'k') + "&pc=" + pcOf(200000 + i),
              "");
          co_await readJson(*ws);
          held2.push_back(std::move(ws));
        } catch (const std::exception&) {
          ++failed2;
        }
      }
    };
    asio::io_context io3(1);
    for (int k = 0; k < 64; ++k) asio::co_spawn(io3, opener2(), asio::detached);
    io3.run();
    usleep(500000);
    std::printf("two instances sharing redis: %zu idle agent connections held (failed %d)\n",
                held2.size(), failed2);
    for (int k = 0; k < 2; ++k) {
      const long with = rssKiB(hubs[k]);
      // std::max keeps "-idle 0" from dividing by zero.
      std::printf("  instance %c: %d agents, %.1f MiB -> %.1f MiB: %.1f KiB per connection\n",
                  'a' + k, idle, static_cast<double>(base2[k]) / 1024,
                  static_cast<double>(with) / 1024,
                  static_cast<double>(with - base2[k]) / std::max(1, idle));
    }
    // Passing pa twice instead of 0 brings the same 50 ms pause as in the next call, so both runs
    // are set up alike and differ in the phone's port.
    latency(pa, pa, pub, 3000, "agent and phone on one instance");
    latency(pa, pb, pub, 4000, "agent and phone on two instances");
    // Has to happen here: held2 is declared before io3, so at the end of the block it would be
    // destroyed after the io_context its streams are bound to.
    held2.clear();
    for (pid_t h : hubs) {
      kill(h, SIGTERM);
      waitpid(h, nullptr, 0);
    }
    // Redis goes last, after both hubs that use it have exited.
    kill(redis, SIGTERM);
    waitpid(redis, nullptr, 0);
  }
  std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) return 1;
  return 0;
}
