// The hub beside two other signalling servers on loopback (a benchmark, not a test): tovi-hub,
// the npm package `peer` 1.0.2 and a minimal relay on the npm package `ws`, run one after
// another, each pinned to one core (taskset), driven by this program from the other cores with
// 1 KB SDP-sized messages. It prints a side-by-side table with the hub's ratios to the others:
//   memory per idle connection (resident memory over N idle agents),
//   relay at 8 and 64 pairs with 16 messages in flight per pair (relayed messages per second of
//     the server's CPU time),
//   round trip p99 at 64 pairs with one message in flight (the median of three rounds after a
//     warm-up),
//   a burst of 2,000 new agents connecting at once, until every one is greeted.
// The Node servers are installed with npm into <build>/bench/peers on the first run.
// clang-format off
#include <utility>  // first: the Asio coroutine headers use std::exchange
// clang-format on
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "json_scan.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

extern char** environ;

namespace {

using bench::freePort;
using bench::pct;
using bench::rssKiB;
using bench::spawn;
using bench::waitPort;

using Ws = websocket::stream<beast::tcp_stream>;

const char* kUsage =
    "usage: hub_peers_bench [-idle N] [-seconds S] [-core C] [-only tovi|peer|relay]\n"
    "  -idle N     idle agent connections for the memory figure (10000)\n"
    "  -seconds S  length of each relay and round-trip round (5)\n"
    "  -core C     the core every server is pinned to (the last one)\n"
    "  -only K     run one server alone\n"
    "Needs npm (the first run installs peer@1.0.2 and ws@8.18.0 into <build>/bench/peers).\n";

// Decides the URL paths and the message format. agentPath, openPair and echoAgent branch on it;
// the timing and counting are the same code for all three.
enum class Kind { tovi, peer, relay };

// pid stays 0 until main has started the server; memory and CPU time are then read through it. An
// empty origin means that the phones send no Origin header.
struct Target {
  Kind kind;
  std::string name;
  pid_t pid = 0;
  unsigned short port = 0;
  std::string origin;  // tovi's phones
};

// An SDP-sized body: about 1 KB of candidate lines, JSON-escaped.
std::string sdpText() {
  // The line ends are backslash escapes in the text and not real line breaks, so the result can be
  // pasted into a JSON string as it is. Whole lines of 59 characters are added until 1000 is
  // reached: 17 of them, 1003 characters.
  std::string s;
  while (s.size() < 1000) s += "a=candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host\\r\\n";
  return s;
}

// openPair has to address the agent by the same name: "a" and the number for the Node servers, for
// tovi "peers" and the number padded with x to 22 characters.
std::string agentPath(const Target& t, int i) {
  switch (t.kind) {
    case Kind::tovi: {
      std::string pc = "peers" + std::to_string(i);
      pc.resize(22, 'x');
      return "/ws/agent?key=" + std::string(43, 'k') + "&pc=" + pc;
    }
    case Kind::peer:
      return "/peerjs?key=peerjs&token=t&id=a" + std::to_string(i);
    case Kind::relay:
      return "/?id=a" + std::to_string(i);
  }
  return "";
}

awaitable<std::unique_ptr<Ws>> dial(const Target& t, const std::string& path, bool phone) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), t.port), use_awaitable);
  beast::get_lowest_layer(*ws).expires_never();
  // Incoming messages may be up to 1 MiB; the relayed ones are about 1 KB.
  ws->read_message_max(1 << 20);
  if (phone && !t.origin.empty()) {
    const std::string origin = t.origin;
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
  }
  co_await ws->async_handshake("127.0.0.1", path, use_awaitable);
  co_return ws;
}

// The callers drop the text: what they wait for is that the server has answered.
awaitable<std::string> readText(Ws& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, use_awaitable);
  co_return beast::buffers_to_string(b.data());
}

awaitable<void> writeText(Ws& ws, const std::string& s) {
  co_await ws.async_write(asio::buffer(s), use_awaitable);
}

// An agent connection, greeted.
awaitable<std::unique_ptr<Ws>> openAgent(const Target& t, int i) {
  auto ws = co_await dial(t, agentPath(t, i), false);
  co_await readText(*ws);  // tovi's "hub", the others' OPEN
  co_return ws;
}

// Everything for pair i, from openPair to the closing, runs on the context c.at(i), so the streams
// and strings need no lock. asio::buffer refers to hello and reply without copying, so neither may
// change while a write is pending.
struct Pair {
  std::unique_ptr<Ws> agent, phone;
  std::string hello;  // what the phone sends
  std::string reply;  // what the agent answers (tovi: made from the first message's sid)
};

// The agent is connected and greeted first, because the phone's messages name it. The texts are
// built here once, which keeps JSON work out of the measured loop.
awaitable<void> openPair(const Target& t, int i, Pair& p) {
  const std::string sdp = sdpText();
  p.agent = co_await openAgent(t, i);
  switch (t.kind) {
    case Kind::tovi: {
      p.phone = co_await dial(t, "/ws/phone", true);
      std::string pc = "peers" + std::to_string(i);
      pc.resize(22, 'x');
      co_await writeText(*p.phone, R"({"t":"open","pc":")" + pc + "\"}");
      co_await readText(*p.phone);  // ready
      // reply stays empty here: it needs the sid that arrives with the first relayed message, and
      // echoAgent fills it in then.
      p.hello = R"({"t":"to","m":{"t":"hello","keyId":"K","sdp":")" + sdp + "\"}}";
      break;
    }
    case Kind::peer:
      // Pair 5 registers as a5 and p5: hello is addressed to a5 and reply to p5.
      p.phone = co_await dial(t, "/peerjs?key=peerjs&token=t&id=p" + std::to_string(i), true);
      co_await readText(*p.phone);
      p.hello = R"({"type":"OFFER","dst":"a)" + std::to_string(i) + R"(","payload":{"sdp":")" +
                sdp + "\"}}";
      p.reply = R"({"type":"ANSWER","dst":"p)" + std::to_string(i) + R"(","payload":{"sdp":")" +
                sdp + "\"}}";
      break;
    case Kind::relay:
      p.phone = co_await dial(t, "/?id=p" + std::to_string(i), true);
      co_await readText(*p.phone);
      p.hello = R"({"to":"a)" + std::to_string(i) + R"(","sdp":")" + sdp + "\"}";
      p.reply = R"({"to":"p)" + std::to_string(i) + R"(","sdp":")" + sdp + "\"}";
      break;
  }
}

// The agent side: answers every message.
awaitable<void> echoAgent(Kind kind, Pair& p) {
  beast::flat_buffer b;
  beast::error_code ec;
  for (;;) {
    co_await p.agent->async_read(b, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Just tovi's first message is scanned. After that reply is set and each message costs a read
    // and a write, as with the other servers. This counts on the sid staying the same for the
    // whole connection.
    if (kind == Kind::tovi && p.reply.empty()) {
      const auto d = b.data();
      static constexpr std::string_view names[] = {"sid"};
      hub::JsonMember f[1];
      if (!hub::scanObject(std::string_view(static_cast<const char*>(d.data()), d.size()), names,
                           f)) {
        co_return;
      }
      // Built before b.consume below, while the bytes that were scanned are still in the buffer.
      p.reply = R"({"t":"to","sid":")" + std::string(f[0].raw) + R"(","m":{"t":"offer","sdp":")" +
                sdpText() + "\"}}";
    }
    b.consume(b.size());
    co_await p.agent->async_write(asio::buffer(p.reply), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

// The phone side: `window` messages in flight until `until`; each answer's round trip in ms.
awaitable<void> drivePhone(Pair& p, int window, Clock::time_point until, long long* done,
                           std::vector<double>* rtt, std::atomic<int>* finished) {
  // Send times, oldest first; its size is the number in flight. Answers carry no number, so each
  // is matched to the front, which relies on them coming back in the order sent.
  std::deque<Clock::time_point> sent;
  beast::error_code ec;
  for (int i = 0; i < window && !ec; ++i) {
    // Stamped before the write, so the round trip includes the time this program takes to send.
    sent.push_back(Clock::now());
    co_await p.phone->async_write(asio::buffer(p.hello), asio::redirect_error(use_awaitable, ec));
  }
  beast::flat_buffer b;
  // From the deadline on nothing is added, so the loop ends when the window has drained, or
  // earlier on an error.
  while (!sent.empty() && !ec) {
    co_await p.phone->async_read(b, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    b.consume(b.size());
    const auto now = Clock::now();
    if (rtt) rtt->push_back(std::chrono::duration<double, std::milli>(now - sent.front()).count());
    sent.pop_front();
    ++*done;
    if (now < until) {
      sent.push_back(Clock::now());
      co_await p.phone->async_write(asio::buffer(p.hello), asio::redirect_error(use_awaitable, ec));
    }
  }
  // Reached after an error as well, so that relay() does not wait out its extra five seconds for a
  // broken pair.
  ++*finished;
}

// Client threads, each with its own io_context, on every core but the server's.
struct Clients {
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<std::thread> threads;
  // A guard keeps run() from returning while its context has nothing to do, as happens between two
  // phases.
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> work;
  explicit Clients(int n) {
    // io has to be complete before the first thread starts: each thread holds a reference to its
    // element, and a later push_back could move the elements.
    for (int i = 0; i < n; ++i) io.push_back(std::make_unique<asio::io_context>(1));
    for (auto& c : io) {
      work.emplace_back(asio::make_work_guard(*c));
      threads.emplace_back([&c] { c->run(); });
    }
  }
  // Releasing the guards alone would not end run() while reads are pending, so the contexts are
  // stopped too. The threads are joined before the members, and with them the contexts, are
  // destroyed.
  ~Clients() {
    for (auto& w : work) w.reset();
    for (auto& c : io) c->stop();
    for (auto& t : threads) t.join();
  }
  // Round robin: with 4 contexts, index 6 goes to 6 % 4 = 2. It depends on i alone, so each step
  // for pair i lands on the same thread.
  asio::io_context& at(size_t i) { return *io[i % io.size()]; }
};

// Runs make(0) to make(n - 1) spread over the client threads and blocks until all have ended. An
// exception lowers left too, so one failure does not hang the wait; callers that count failures
// catch them inside make. The wait is also what keeps left and make alive: a coroutine lambda's
// captures live in the lambda object and not in the coroutine's frame.
template <class F>
void runAll(Clients& c, int n, F make) {
  std::atomic<int> left{n};
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(c.at(static_cast<size_t>(i)), make(i), [&left](std::exception_ptr) { --left; });
  }
  while (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// User plus system time the process has used so far, in seconds, or 0 when it cannot be read;
// relay() takes the difference of two readings. At 100 ticks per second, 250 user and 50 system
// ticks are 3.0 s.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or a ")", so the fields are
  // counted from the last one.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  // Skips the ")" and the space after it, so fields[0] is the third field of the line.
  size_t at = close + 2;
  while (at < s.size()) {
    const size_t sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

int runQuiet(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// relay8 and relay64 are messages per second of the server's CPU time, rate8 and rate64 per second
// of wall time, and cpu8 and cpu64 the share of its core the server used (1 is all of it). p99 and
// burstMs are in milliseconds.
struct Figures {
  double kibPerIdle = 0, relay8 = 0, relay64 = 0, rate8 = 0, rate64 = 0, cpu8 = 0, cpu64 = 0;
  double p99 = 0, burstMs = 0;
  int idleHeld = 0, burstFailed = 0;
};

// One relay round: messages relayed per second of wall time and per second of server CPU.
void relay(const Target& t, Clients& c, int pairs, int window, double secs, int base, double& rate,
           double& perCore, double& cpuShare, std::vector<double>* rttOut) {
  // Sized once and not resized after: the coroutines keep references into this vector.
  std::vector<Pair> ps(static_cast<size_t>(pairs));
  runAll(c, pairs, [&](int i) { return openPair(t, base + i, ps[static_cast<size_t>(i)]); });
  // Each pair writes its own slot of rtts and done, so the client threads need no lock; the slots
  // are added up after the round.
  std::vector<std::vector<double>> rtts(static_cast<size_t>(pairs));
  std::vector<long long> done(static_cast<size_t>(pairs), 0);
  std::atomic<int> finished{0};
  // Read after all pairs are open, so connecting does not count as relay work.
  const double cpu0 = cpuSeconds(t.pid);
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  for (int i = 0; i < pairs; ++i) {
    auto& io = c.at(static_cast<size_t>(i));
    Pair& p = ps[static_cast<size_t>(i)];
    asio::co_spawn(io, echoAgent(t.kind, p), asio::detached);
    asio::co_spawn(io,
                   drivePhone(p, window, until, &done[static_cast<size_t>(i)],
                              rttOut ? &rtts[static_cast<size_t>(i)] : nullptr, &finished),
                   asio::detached);
  }
  // The five seconds past the deadline bound the wait in case an answer never arrives.
  while (finished < pairs && Clock::now() < until + std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double el = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(t.pid) - cpu0;
  long long total = 0;
  for (long long d : done) total += d;
  // Each round trip is two relayed messages. 50,000 round trips in 5 s with 2.5 s of server CPU
  // give rate 20,000, perCore 40,000 and cpuShare 0.5. The test of cpu covers a round too short to
  // move the tick counters.
  rate = 2 * static_cast<double>(total) / el;
  perCore = cpu > 0 ? 2 * static_cast<double>(total) / cpu : 0;
  cpuShare = cpu / el;
  if (rttOut) {
    for (auto& v : rtts) rttOut->insert(rttOut->end(), v.begin(), v.end());
  }
  // The connections close on their own threads.
  std::atomic<int> closed{0};
  for (int i = 0; i < pairs; ++i) {
    Pair* p = &ps[static_cast<size_t>(i)];
    asio::post(c.at(static_cast<size_t>(i)), [p, &closed] {
      beast::error_code ec;
      // Closes the sockets but keeps the streams: echoAgent's pending read now completes with an
      // error and its coroutine returns, still using the stream as it does.
      beast::get_lowest_layer(*p->agent).socket().close(ec);
      beast::get_lowest_layer(*p->phone).socket().close(ec);
      ++closed;
    });
  }
  while (closed < pairs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Time for those coroutines to end before the next loop destroys the streams they use.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<int> gone{0};
  for (int i = 0; i < pairs; ++i) {
    Pair* p = &ps[static_cast<size_t>(i)];
    asio::post(c.at(static_cast<size_t>(i)), [p, &gone] {
      p->agent.reset();
      p->phone.reset();
      ++gone;
    });
  }
  while (gone < pairs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Figures measure(const Target& t, int idle, double secs, int clientThreads) {
  Figures f;
  // These threads serve all phases for one server and are joined when measure returns.
  Clients c(clientThreads);
  // Idle agents.
  {
    const long before = rssKiB(t.pid);
    std::vector<std::unique_ptr<Ws>> held(static_cast<size_t>(idle));
    std::atomic<int> next{0};
    // 64 openers draw numbers until idle is reached. next is atomic because they run on several
    // threads, while held needs no lock since each number has its own slot. A failed connection
    // leaves its slot null and is not counted in idleHeld.
    runAll(c, 64, [&](int) -> awaitable<void> {
      for (int i = next++; i < idle; i = next++) {
        try {
          held[static_cast<size_t>(i)] = co_await openAgent(t, 100000 + i);
        } catch (const std::exception&) {
        }
      }
    });
    usleep(1000000);
    const long after = rssKiB(t.pid);
    for (const auto& h : held) f.idleHeld += h ? 1 : 0;
    // Growth over the connections really held: from 12,000 to 72,000 KiB with 10,000 held is 6.0
    // KiB each. With none held the figure is 0.
    f.kibPerIdle = f.idleHeld ? static_cast<double>(after - before) / f.idleHeld : 0;
    std::printf("  %s: %d idle agents held, %.1f MiB -> %.1f MiB\n", t.name.c_str(), f.idleHeld,
                static_cast<double>(before) / 1024, static_cast<double>(after) / 1024);
    std::atomic<int> gone{0};
    for (size_t k = 0; k < c.io.size(); ++k) {
      asio::post(*c.io[k], [&, k] {
        for (size_t i = k; i < held.size(); i += c.io.size()) held[i].reset();
        ++gone;
      });
    }
    while (gone < static_cast<int>(c.io.size())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The server notices the closed connections before the relay starts.
    usleep(2000000);
  }
  double rate = 0, share = 0;
  // Each round has its own range of numbers, here 0 to 7, then 100 to 163, and from 1000 up for
  // the round trips, so it does not reuse an id from the round before. The idle agents start at
  // 100000 and the burst at 500000.
  relay(t, c, 8, 16, secs, 0, rate, f.relay8, share, nullptr);
  f.rate8 = rate;
  f.cpu8 = share;
  std::printf("  %s: relay 8 pairs: %.0f messages/s, the server at %.0f%% of its core\n",
              t.name.c_str(), rate, 100 * share);
  relay(t, c, 64, 16, secs, 100, rate, f.relay64, share, nullptr);
  f.rate64 = rate;
  f.cpu64 = share;
  std::printf("  %s: relay 64 pairs: %.0f messages/s, the server at %.0f%% of its core\n",
              t.name.c_str(), rate, 100 * share);
  std::vector<double> p99s;
  // Round 0 is printed but not kept. Of the three p99 values left, pct at 50 picks the middle one,
  // so a single disturbed round does not set the figure.
  for (int round = 0; round < 4; ++round) {
    std::vector<double> rtt;
    double perCore = 0;
    relay(t, c, 64, 1, secs, 1000 + 100 * round, rate, perCore, share, &rtt);
    std::printf(
        "  %s: round trips, 64 pairs, 1 in flight, round %d%s: median %.3f ms, p99 %.3f "
        "ms\n",
        t.name.c_str(), round, round == 0 ? " (warm-up)" : "", pct(rtt, 50), pct(rtt, 99));
    if (round > 0) p99s.push_back(pct(rtt, 99));
  }
  f.p99 = pct(p99s, 50);
  // A burst of new agents.
  {
    constexpr int kBurst = 2000;
    std::vector<std::unique_ptr<Ws>> held(kBurst);
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    // All 2000 are started at once, without the idle phase's limit of 64, so that they reach the
    // server together. The time runs until the last one is greeted or has failed; runAll polls
    // every 2 ms, which bounds its precision.
    runAll(c, kBurst, [&](int i) -> awaitable<void> {
      try {
        held[static_cast<size_t>(i)] = co_await openAgent(t, 500000 + i);
      } catch (const std::exception&) {
        ++failed;
      }
    });
    f.burstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    f.burstFailed = failed;
    std::printf("  %s: burst of %d new agents: all greeted after %.0f ms (%d failed)\n",
                t.name.c_str(), kBurst, f.burstMs, f.burstFailed);
    std::atomic<int> gone{0};
    // Agent i was dialled on context i % size and is freed by the same one: with 4 contexts,
    // context 1 frees 1, 5, 9 and so on.
    for (size_t k = 0; k < c.io.size(); ++k) {
      asio::post(*c.io[k], [&, k] {
        for (size_t i = k; i < held.size(); i += c.io.size()) held[i].reset();
        ++gone;
      });
    }
    while (gone < static_cast<int>(c.io.size())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return f;
}

// 30 against 15 gives "2.00x"; a dash replaces the ratio when either figure is zero or less. In
// the memory and time rows a value below 1 favours the hub.
std::string ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "-";
  char s[32];
  std::snprintf(s, sizeof s, "%.2fx", a / b);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int idle = 10000;
  double secs = 5;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  int core = cores - 1;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that ends the line without its value falls through to the unknown-flag message.
    const bool hasValue = i + 1 < argc;
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-idle" && hasValue) {
      idle = std::atoi(argv[++i]);
    } else if (a == "-seconds" && hasValue) {
      secs = std::atof(argv[++i]);
    } else if (a == "-core" && hasValue) {
      core = std::atoi(argv[++i]);
    } else if (a == "-only" && hasValue) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "unknown flag %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown; that ends here as well.
  if (cores < 3) {
    std::fprintf(stderr, "needs at least 3 cores (one for the server, the rest for clients)\n");
    return 1;
  }
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  // Two descriptors for each idle agent and 10000 more for the pairs and the burst. If raising the
  // hard limit is refused, the soft limit goes up to the existing hard one. The servers inherit
  // the result.
  nofile.rlim_cur = nofile.rlim_max =
      std::max<rlim_t>(nofile.rlim_max, static_cast<rlim_t>(idle) * 2 + 10000);
  if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // This program keeps off the servers' core.
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (int i = 0; i < cores; ++i) {
    if (i != core) CPU_SET(i, &mine);
  }
  // Set before any client thread exists, because new threads inherit the mask. Child processes
  // inherit it too, which is why the servers are started through taskset: it gives them the one
  // core left out here.
  sched_setaffinity(0, sizeof mine, &mine);
  const int clientThreads = std::min(4, cores - 1);

  std::string self = argv[0];
  const std::string binDir = self.substr(0, self.rfind('/'));
  const std::string peersDir = binDir + "/peers";
  const std::string src = TOVI_SOURCE_DIR "/bench/hub";
  char tmpl[] = "/tmp/tovi-peers-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pin = std::to_string(core);

  const bool wantNode = only.empty() || only == "peer" || only == "relay";
  // Later runs find this file and skip npm. With "-only tovi" no Node package is needed and npm is
  // not called.
  if (wantNode && access((peersDir + "/node_modules/peer/package.json").c_str(), R_OK) != 0) {
    std::printf("installing peer@1.0.2 and ws@8.18.0 into %s\n", peersDir.c_str());
    if (runQuiet("mkdir -p '" + peersDir + "' && npm install --no-audit --no-fund --silent " +
                 "--prefix '" + peersDir + "' peer@1.0.2 ws@8.18.0 >/dev/null") != 0) {
      std::fprintf(stderr, "npm install failed\n");
      return 1;
    }
  }

  std::vector<Target> targets;
  std::vector<Figures> figs;
  // Starts, measures and stops one server before the next begins, so no two of them compete for
  // the core. figs and targets grow together, so one index means the same server in both.
  auto run = [&](Target t, std::vector<std::string> cmd, std::vector<std::string> env) {
    // taskset sets the mask and then executes the server in its own place, so the pid from spawn
    // is the server's, as the memory and CPU readings and the kill need.
    std::vector<std::string> full = {"taskset", "-c", pin};
    full.insert(full.end(), cmd.begin(), cmd.end());
    t.pid = spawn(full, dir + "/" + t.name + ".log", env);
    if (!t.pid || !waitPort(t.port, 200)) {
      std::fprintf(stderr, "%s did not start (see %s/%s.log)\n", t.name.c_str(), dir.c_str(),
                   t.name.c_str());
      std::exit(1);
    }
    usleep(300000);
    std::printf("%s on core %d:\n", t.name.c_str(), core);
    figs.push_back(measure(t, idle, secs, clientThreads));
    kill(t.pid, SIGTERM);
    waitpid(t.pid, nullptr, 0);
    targets.push_back(t);
  };

  if (only.empty() || only == "tovi") {
    Target t{Kind::tovi, "tovi-hub", 0, freePort(), ""};
    t.origin = "http://127.0.0.1:" + std::to_string(t.port);
    // Thousands of connections come from one loopback address here, so the limits are set far
    // above the numbers this program reaches by default.
    json cfg = {{"listen", {{{"addr", "127.0.0.1:" + std::to_string(t.port)}}}},
                {"publicURL", t.origin},
                {"dataDir", dir},
                {"limits",
                 {{"agentUpgradesPerAddr", 100000000},
                  {"maxPerAddress", 1000000},
                  {"maxPerSubnet", 1000000},
                  {"maxUnfinishedPerAddress", 1000000},
                  {"newPcsPerNetwork", 100000000},
                  {"maxConnections", 1000000},
                  {"openPcPerAddr", 100000000},
                  {"helloGap", 0},
                  {"helloPerPc", 100000000}}}};
    std::ofstream(dir + "/hub.json") << cfg.dump();
    std::string exe = binDir + "/../tovi-hub";
    if (const char* e = std::getenv("TOVI_HUB")) exe = e;
    run(t, {exe, "-config", dir + "/hub.json"}, {});
  }
  // The server scripts lie in the source tree, away from the installed packages, so Node is told
  // through NODE_PATH where to look for them.
  const std::vector<std::string> nodeEnv = {"NODE_PATH=" + peersDir + "/node_modules"};
  if (only.empty() || only == "peer") {
    Target t{Kind::peer, "peer 1.0.2", 0, freePort(), ""};
    run(t, {"node", src + "/peer_server.cjs", std::to_string(t.port)}, nodeEnv);
  }
  if (only.empty() || only == "relay") {
    Target t{Kind::relay, "ws relay", 0, freePort(), ""};
    run(t, {"node", src + "/ws_relay.cjs", std::to_string(t.port)}, nodeEnv);
  }

  std::printf("\n%-48s", "figure (1 KB messages, each server on one core)");
  for (const auto& t : targets) std::printf(" %12s", t.name.c_str());
  if (targets.size() == 3) std::printf(" %10s %10s", "hub/peer", "hub/ws");
  std::printf("\n");
  // Prints one line of the table: get picks the figure out of each Figures. The ratio columns need
  // all three servers, since they take figs[0] as the hub, figs[1] as peer and figs[2] as the ws
  // relay, the order of the run calls above.
  auto row = [&](const char* name, auto get, int decimals) {
    std::printf("%-48s", name);
    for (const auto& f : figs) {
      char s[32];
      std::snprintf(s, sizeof s, "%.*f", decimals, get(f));
      std::printf(" %12s", s);
    }
    if (figs.size() == 3) {
      std::printf(" %10s %10s", ratio(get(figs[0]), get(figs[1])).c_str(),
                  ratio(get(figs[0]), get(figs[2])).c_str());
    }
    std::printf("\n");
  };
  row(
      "memory per idle connection (KiB)", [](const Figures& f) { return f.kibPerIdle; }, 1);
  row(
      "relay, 8 pairs, 16 in flight (msgs/core-s)", [](const Figures& f) { return f.relay8; }, 0);
  row(
      "relay, 64 pairs, 16 in flight (msgs/core-s)", [](const Figures& f) { return f.relay64; }, 0);
  row(
      "  the same per second of wall time, 8 pairs", [](const Figures& f) { return f.rate8; }, 0);
  row(
      "  the same per second of wall time, 64 pairs", [](const Figures& f) { return f.rate64; }, 0);
  row(
      "round trip p99, 64 pairs, 1 in flight (ms)", [](const Figures& f) { return f.p99; }, 3);
  row(
      "burst of 2,000 new agents until all ready (ms)", [](const Figures& f) { return f.burstMs; },
      0);
  // The goals compare the hub with peer, so they are printed after a full run alone. 3000 against
  // 2000 is 1.50x and counts as met. The outcome is text only: the exit status is 0 either way.
  if (figs.size() == 3) {
    const Figures &h = figs[0], &p = figs[1];
    auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
    std::printf("\ngoals: relay >= 1.5x peer at 8 pairs (%.2fx): %s; at 64 pairs (%.2fx): %s;\n",
                h.relay8 / p.relay8, verdict(h.relay8 >= 1.5 * p.relay8), h.relay64 / p.relay64,
                verdict(h.relay64 >= 1.5 * p.relay64));
    std::printf(
        "       round trip p99 no worse than peer (%.3f vs %.3f ms): %s; "
        "<= 6 KiB per idle connection (%.1f): %s\n",
        h.p99, p.p99, verdict(h.p99 <= p.p99), h.kibPerIdle, verdict(h.kibPerIdle <= 6.0));
  }
  // A server that did not start ends the program before this, so the log its message points to is
  // still there.
  runQuiet("rm -rf '" + dir + "'");
  return 0;
}
