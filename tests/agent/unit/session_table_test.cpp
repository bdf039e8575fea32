// Which sessions the table keeps as starts, answers and verifications come: a hello ends no
// verified session, a verified one ends every session started before it, and a flood of
// hellos holds at most one pending session beside the live one.
#include "session_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Fake {
  uint64_t serial;
  std::string sid, keyID;
};
using Table = tovi::SessionTable<Fake>;
using Ptr = std::shared_ptr<Fake>;

// One step: what happens, the session it names (by serial), and the serials it must hand back
// to be closed; then the serials left in the table, oldest first.
struct Step {
  enum What { start, answer, verify, close } what;
  uint64_t serial;
  std::string sid;  // start: its sid; answer: the sid the answer came on
  std::vector<uint64_t> closes;
  std::vector<uint64_t> left;
  bool ok = true;  // answer: a session took it; verify: it was still in the table
};

Step start(uint64_t serial, std::string sid, std::vector<uint64_t> closes,
           std::vector<uint64_t> left) {
  return {Step::start, serial, std::move(sid), std::move(closes), std::move(left)};
}
// An answer on sid: taken by `serial`, or by none (serial 0).
Step answer(std::string sid, uint64_t serial, std::vector<uint64_t> left) {
  return {Step::answer, serial, std::move(sid), {}, std::move(left), serial != 0};
}
Step verify(uint64_t serial, std::vector<uint64_t> closes, std::vector<uint64_t> left,
            bool ok = true) {
  return {Step::verify, serial, "", std::move(closes), std::move(left), ok};
}
Step close(uint64_t serial, std::vector<uint64_t> left) {
  return {Step::close, serial, "", {}, std::move(left)};
}

std::vector<uint64_t> serials(const std::vector<Ptr>& v) {
  std::vector<uint64_t> out;
  for (const Ptr& p : v) out.push_back(p->serial);
  return out;
}

TEST(SessionTable, LiveSessionsEndOnlyWhenANewerOneIsVerified) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first session is kept, answered and verified; it ends nothing",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1})}},
      {"a hello beside the live session ends nothing",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}),
        start(2, "b", {}, {1, 2})}},
      {"the newer one verified ends the live one",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "b", {}, {1, 2}),
        answer("b", 2, {1, 2}), verify(2, {1}, {2})}},
      {"a pending session never verified, closed by its timer, leaves the live one",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "b", {}, {1, 2}),
        close(2, {1})}},
      {"a second hello replaces the pending one, not the live one",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "b", {}, {1, 2}),
        start(3, "c", {2}, {1, 3})}},
      {"... also one that has its signed answer but not its certificate check",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "b", {}, {1, 2}),
        answer("b", 2, {1, 2}), start(3, "c", {2}, {1, 3})}},
      {"a replaced session that then passes its check must not go live nor end anything",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "b", {}, {1, 2}),
        answer("b", 2, {1, 2}), start(3, "c", {2}, {1, 3}), verify(2, {}, {1, 3}, false)}},
      {"no live session: each hello replaces the pending one",
       {start(1, "a", {}, {1}), start(2, "a", {1}, {2}), start(3, "b", {2}, {3})}},
      {"verified but not live yet: a hello ends it no more than a live one",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "a", {}, {1, 2}),
        answer("a", 2, {1, 2}), verify(2, {1}, {2}), start(3, "a", {}, {2, 3})}},
      {"closed sessions are gone for good",
       {start(1, "a", {}, {1}), close(1, {}), verify(1, {}, {}, false), answer("a", 0, {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (st.what) {
        case Step::start: {
          auto p = std::make_shared<Fake>(Fake{st.serial, st.sid, "k"});
          EXPECT_EQ(serials(t.add(p)), st.closes);
          break;
        }
        case Step::answer: {
          const Ptr got = t.claimAnswer(st.sid);
          EXPECT_EQ(got ? got->serial : 0, st.serial);
          break;
        }
        case Step::verify: {
          const auto older = t.verify(st.serial);
          EXPECT_EQ(older.has_value(), st.ok);
          if (older) {
            EXPECT_EQ(serials(*older), st.closes);
          }
          break;
        }
        case Step::close:
          EXPECT_TRUE(t.remove(st.serial));
          break;
      }
      EXPECT_EQ(serials(t.all()), st.left);
      EXPECT_EQ(t.size(), st.left.size());
    }
  }
}

TEST(SessionTable, AnAnswerGoesOnlyToTheNewestStartOfItsSidWhileItWaitsForOne) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the newest start of the sid takes it",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "a", {}, {1, 2}),
        answer("a", 2, {1, 2})}},
      {"a second answer finds nothing: the live session of that sid is not closed by it",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), answer("a", 0, {1})}},
      {"the pending start of the sid was replaced by another link's: its late answer finds "
       "nothing, the live session of the sid is left alone",
       {start(1, "a", {}, {1}), answer("a", 1, {1}), verify(1, {}, {1}), start(2, "a", {}, {1, 2}),
        start(3, "b", {2}, {1, 3}), answer("a", 0, {1, 3}), answer("b", 3, {1, 3})}},
      {"an answer on another sid goes nowhere",
       {start(1, "a", {}, {1}), answer("z", 0, {1}), answer("a", 1, {1})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (st.what == Step::start) {
        t.add(std::make_shared<Fake>(Fake{st.serial, st.sid, "k"}));
      } else if (st.what == Step::answer) {
        const Ptr got = t.claimAnswer(st.sid);
        EXPECT_EQ(got ? got->serial : 0, st.serial);
      } else if (st.what == Step::verify) {
        EXPECT_TRUE(t.verify(st.serial).has_value());
      }
      EXPECT_EQ(serials(t.all()), st.left);
    }
  }
}

TEST(SessionTable, AFloodOfHellosHoldsOnePendingSessionBesideTheLiveOne) {
  Table t;
  t.add(std::make_shared<Fake>(Fake{1, "owner", "k"}));
  ASSERT_TRUE(t.claimAnswer("owner"));
  ASSERT_TRUE(t.verify(1));
  size_t closed = 0;
  for (uint64_t serial = 2; serial < 10002; ++serial) {
    // Hellos from many links, some answered (badly signed answers close their session too).
    const std::string sid = "link" + std::to_string(serial % 37);
    closed += t.add(std::make_shared<Fake>(Fake{serial, sid, "k"})).size();
    if (serial % 3 == 0) t.claimAnswer(sid);
    ASSERT_LE(t.size(), 2u);
    ASSERT_EQ(t.all().front()->serial, 1u);  // the live one stays
  }
  EXPECT_EQ(closed, 9999u);
  EXPECT_EQ(serials(t.all()), (std::vector<uint64_t>{1, 10001}));
}

}  // namespace
