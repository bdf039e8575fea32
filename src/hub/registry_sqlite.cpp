// The agent registry in one SQLite file: pc, SHA-256 of its key (empty while an
// administrator's entry waits for its first connection), first and last seen, and whether it
// came back after its first connection. The statements of an authentication stay prepared;
// last-seen times are written in batches, one transaction a minute.
#include <sqlite3.h>

#include <unordered_map>

#include "proto.h"
#include "state.h"

namespace hub {

// Owns the database handle and the three statements kept prepared, which stay null until first
// needed. The times in seen exist only here until flushSeen() writes them.
struct SqliteRegistry::Impl {
  sqlite3* db = nullptr;
  sqlite3_stmt* find = nullptr;                   // a pc's key
  sqlite3_stmt* add = nullptr;                    // a new pc
  sqlite3_stmt* touch = nullptr;                  // a pc seen again
  std::unordered_map<std::string, int64_t> seen;  // pc -> last seen, not yet written
  ~Impl() {
    // Statements go before the handle, because sqlite3_close refuses to close while any remain.
    // Finalizing a null one does nothing.
    for (sqlite3_stmt* s : {find, add, touch}) sqlite3_finalize(s);
    if (db) sqlite3_close(db);
  }
  bool exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Prepares on first use and stores the result through the reference. After a failure s stays
  // null, so the next call tries again and Stmt reports it through ok().
  sqlite3_stmt* prepared(sqlite3_stmt*& s, const char* sql) {
    if (!s) sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
  }
};

namespace {

// max() keeps a late or out-of-order time from moving last_seen backwards: 200 stored and 150
// given stays 200.
const char* kTouch = "UPDATE agents SET last_seen=max(last_seen, ?2), returned=1 WHERE pc=?1";

// One statement: prepared here and finalized on scope exit, or one kept prepared, reset on
// scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : own_(true) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK;
  }
  // Borrows a statement that Impl keeps; a null one, from a failed prepare, makes ok() false.
  explicit Stmt(sqlite3_stmt* kept) : s_(kept), ok_(kept != nullptr), own_(false) {}
  ~Stmt() {
    if (own_) {
      sqlite3_finalize(s_);
    } else if (s_) {
      // The reset ends the statement's run, so it no longer holds a read open and can be bound
      // again at its next use.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return ok_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call. Parameters count
  // from 1, while result columns count from 0.
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  std::string colBlob(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    const int n = sqlite3_column_bytes(s_, i);
    // SQLite returns a null pointer for a zero-length blob, so an entry still waiting for its key
    // reads as an empty string.
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::string colText(int i) {
    const unsigned char* p = sqlite3_column_text(s_, i);
    return p ? reinterpret_cast<const char*>(p) : "";
  }
  int64_t colNum(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool ok_ = false, own_ = true;
};

}  // namespace

SqliteRegistry::SqliteRegistry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteRegistry::~SqliteRegistry() {
  // Runs before impl_ is destroyed, while the database is still open; otherwise the last batch of
  // times would be lost.
  flushSeen();
}

void SqliteRegistry::flushSeen() {
  if (impl_->seen.empty()) return;
  Impl& m = *impl_;
  // One transaction means one commit for the whole batch. If BEGIN fails, each update commits by
  // itself, and COMMIT is then skipped.
  const bool txn = m.exec("BEGIN");
  for (const auto& [pc, at] : m.seen) {
    // Scoped to one round of the loop, so the shared statement is reset before the next pc is
    // bound.
    Stmt u(m.prepared(m.touch, kTouch));
    if (u.ok()) u.text(1, pc).num(2, at).step();
  }
  if (txn) m.exec("COMMIT");
  m.seen.clear();
}

// With NOMUTEX SQLite does no locking of its own on this connection, so it must not be used from
// two threads at once.
std::unique_ptr<SqliteRegistry> SqliteRegistry::open(const std::string& path, std::string& err) {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(path.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    err = impl->db ? sqlite3_errmsg(impl->db) : "cannot open";
    return nullptr;
  }
  // Waits up to two seconds for a lock held by another connection to the file before giving up.
  sqlite3_busy_timeout(impl->db, 2000);
  if (!impl->exec("PRAGMA journal_mode=WAL") || !impl->exec("PRAGMA synchronous=NORMAL") ||
      !impl->exec("CREATE TABLE IF NOT EXISTS agents(pc TEXT PRIMARY KEY, key_hash BLOB NOT "
                  "NULL, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, returned "
                  "INTEGER NOT NULL DEFAULT 1)") ||
      !impl->exec("CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value INTEGER)")) {
    err = sqlite3_errmsg(impl->db);
    return nullptr;
  }
  // A file whose agents table has no "returned" column counts every pc in it as one that came
  // back, so all are kept.
  bool hasReturned = false;
  {
    // Column 1 of table_info is the column name. The inner block finalizes this query before the
    // table is altered.
    Stmt cols(impl->db, "PRAGMA table_info(agents)");
    while (cols.ok() && cols.step() == SQLITE_ROW) hasReturned |= cols.colText(1) == "returned";
  }
  if (!hasReturned &&
      !impl->exec("ALTER TABLE agents ADD COLUMN returned INTEGER NOT NULL DEFAULT 1")) {
    err = sqlite3_errmsg(impl->db);
    return nullptr;
  }
  return std::unique_ptr<SqliteRegistry>(new SqliteRegistry(std::move(impl)));
}

void SqliteRegistry::authenticate(const std::string& pc, const std::string& keyHash, Policy policy,
                                  int64_t nowUnix, std::function<void(Auth)> done) {
  done(authenticateNow(pc, keyHash, policy, nowUnix));
}

// A pc with a stored key is judged by that key alone; the policy applies only when no row exists.
// Most returning pcs cause no write here, as their time just goes into seen.
Auth SqliteRegistry::authenticateNow(const std::string& pc, const std::string& keyHash,
                                     Policy policy, int64_t nowUnix) {
  Impl& m = *impl_;
  sqlite3* db = m.db;
  {
    // The block resets this query before the insert further down runs.
    Stmt q(m.prepared(m.find, "SELECT key_hash, returned FROM agents WHERE pc=?1"));
    if (!q.ok()) return Auth::error;
    q.text(1, pc);
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
      const std::string stored = q.colBlob(0);
      if (!stored.empty()) {
        if (!ctEqual(stored, keyHash)) return Auth::wrongKey;
        if (q.colNum(1) == 0) {
          // Its first return is written at once: from now on it is kept.
          Stmt u(m.prepared(m.touch, kTouch));
          if (u.ok()) u.text(1, pc).num(2, nowUnix).step();
          // The time was just written, so no older one should wait for the batch.
          m.seen.erase(pc);
        } else {
          m.seen[pc] = nowUnix;  // written with the next batch
        }
        return Auth::ok;
      }
      // An administrator's entry: the first connection sets its key.
      Stmt u(db, "UPDATE agents SET key_hash=?2, last_seen=?3 WHERE pc=?1 AND length(key_hash)=0");
      if (!u.ok()) return Auth::error;
      u.text(1, pc).blob(2, keyHash).num(3, nowUnix);
      if (u.step() != SQLITE_DONE) return Auth::error;
      // The condition on an empty key lets only one connection set it. No changed row means
      // another got there between the read and this update, which is reported as error.
      return sqlite3_changes(db) == 1 ? Auth::added : Auth::error;
    }
    // Only a clean "no row" may go on to enrolment; a failed read must not make a known pc look
    // new.
    if (rc != SQLITE_DONE) return Auth::error;
  }
  if (policy == Policy::known) return Auth::notAllowed;
  // The end is exclusive: with enrol_until at 1000, a new pc is accepted at 999 and refused at
  // 1000. Without a setting the value is 0, so closed stays closed.
  if (policy == Policy::closed && nowUnix >= enrolUntil()) return Auth::notAllowed;
  // The last value, 0, marks a pc that has not come back yet. If another connection inserted the
  // same pc meanwhile, the primary key makes this fail and the result is error.
  Stmt ins(m.prepared(m.add,
                      "INSERT INTO agents(pc, key_hash, first_seen, last_seen, returned) "
                      "VALUES(?1,?2,?3,?3,0)"));
  if (!ins.ok()) return Auth::error;
  ins.text(1, pc).blob(2, keyHash).num(3, nowUnix);
  return ins.step() == SQLITE_DONE ? Auth::added : Auth::error;
}

// Overwrites the key and last-seen time of an existing row but keeps its first_seen. The returned
// mark can only rise: a row at 1 stored again with false stays 1.
void SqliteRegistry::store(const std::string& pc, const std::string& keyHash, int64_t nowUnix,
                           bool returned) {
  Stmt s(impl_->db,
         "INSERT INTO agents(pc, key_hash, first_seen, last_seen, returned) VALUES(?1,?2,?3,?3,?4) "
         "ON CONFLICT(pc) DO UPDATE SET key_hash=excluded.key_hash, last_seen=excluded.last_seen, "
         "returned=max(returned, excluded.returned)");
  if (!s.ok()) return;
  s.text(1, pc).blob(2, keyHash).num(3, nowUnix).num(4, returned ? 1 : 0).step();
}

std::string SqliteRegistry::allow(const std::string& pc, int64_t nowUnix) {
  if (!isPcId(pc)) return "not a pc id (22 URL-safe characters)";
  Stmt ins(impl_->db,
           "INSERT OR IGNORE INTO agents(pc, key_hash, first_seen, last_seen) VALUES(?1,x'',?2,0)");
  if (!ins.ok()) return sqlite3_errmsg(impl_->db);
  ins.text(1, pc).num(2, nowUnix);
  // An existing row is ignored without an error, so allowing a pc twice succeeds and leaves its
  // key alone.
  return ins.step() == SQLITE_DONE ? "" : sqlite3_errmsg(impl_->db);
}

std::string SqliteRegistry::remove(const std::string& pc) {
  // A time left in the batch would otherwise touch a row created for the same pc later, and mark
  // it as returned before it came back.
  impl_->seen.erase(pc);
  Stmt del(impl_->db, "DELETE FROM agents WHERE pc=?1");
  if (!del.ok()) return sqlite3_errmsg(impl_->db);
  del.text(1, pc);
  if (del.step() != SQLITE_DONE) return sqlite3_errmsg(impl_->db);
  return sqlite3_changes(impl_->db) == 1 ? "" : "no such pc";
}

std::string SqliteRegistry::setEnrolUntil(int64_t unixSeconds) {
  Stmt s(impl_->db, "INSERT OR REPLACE INTO settings(name, value) VALUES('enrol_until', ?1)");
  if (!s.ok()) return sqlite3_errmsg(impl_->db);
  s.num(1, unixSeconds);
  return s.step() == SQLITE_DONE ? "" : sqlite3_errmsg(impl_->db);
}

int64_t SqliteRegistry::enrolUntil() {
  Stmt s(impl_->db, "SELECT value FROM settings WHERE name='enrol_until'");
  if (!s.ok() || s.step() != SQLITE_ROW) return 0;
  return s.colNum(0);
}

std::vector<SqliteRegistry::Row> SqliteRegistry::list() {
  // Pending times are written first, so the rows show the latest last-seen values.
  flushSeen();
  std::vector<Row> out;
  Stmt s(impl_->db,
         "SELECT pc, length(key_hash), first_seen, last_seen, returned FROM agents ORDER BY pc");
  if (!s.ok()) return out;
  while (s.step() == SQLITE_ROW) {
    out.push_back(Row{s.colText(0), s.colNum(1) > 0, s.colNum(2), s.colNum(3), s.colNum(4) != 0});
  }
  return out;
}

// Deletes pcs that enrolled before the given time and never came back, and returns how many, or 0
// on failure. Entries with an empty key are spared, as they still wait for a first connection. The
// limit is strict: given 1000, a pc first seen at 999 goes and one at 1000 stays.
int SqliteRegistry::forgetUnreturned(int64_t firstSeenBefore) {
  flushSeen();
  Stmt del(impl_->db,
           "DELETE FROM agents WHERE returned=0 AND length(key_hash)>0 AND first_seen<?1");
  if (!del.ok()) return 0;
  del.num(1, firstSeenBefore);
  if (del.step() != SQLITE_DONE) return 0;
  return sqlite3_changes(impl_->db);
}

}  // namespace hub
