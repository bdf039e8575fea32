/*
 * Reads, repairs and writes config.json, and keeps its contents in memory behind one mutex.
 * parseConfig and serializeConfig convert between the JSON text and a Config; ConfigStore adds the
 * locking, the file handling and the list of phones. loadConfig has to run before the other store
 * methods, since it fills cfg_ from disk and creates the identity values that are absent. The
 * methods that change phones then edit cfg_ and rewrite the whole file while still holding the
 * lock.
 */
#include "config.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common.h"
#include "equal_fold.h"
#include "log.h"
#include "platform.h"

namespace tovi {

// ---------------------------------------------------------------- config.json

namespace {

using ojson = nlohmann::ordered_json;

// Members are matched to fields by name, exactly first and otherwise ignoring case;
// later members overwrite earlier ones, as in the document's order.
template <size_t N>
int fieldOf(const std::string& key, const char* const (&names)[N]) {
  // Two passes, so an exact match wins over an earlier name in the list that differs only in case.
  // The index returned is the case number in the callers' switches, so the order of names and
  // cases must stay in step.
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (equalFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

// A value of another type leaves the field as it was instead of failing the whole file.
void takeString(const ojson& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
}

void takeInt(const ojson& v, int64_t& out) {
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values.
  // Numbers above INT64_MAX are skipped rather than wrapped to negative ones.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = v.get<int64_t>();
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  }
}

// An element that is not an object still yields a Phone with default fields, so the list keeps its
// length.
Phone parsePhone(const ojson& o) {
  static const char* const names[] = {"keyId", "pub", "name", "added", "lastUsed"};
  Phone p;
  if (!o.is_object()) return p;
  for (const auto& [k, v] : o.items()) {
    switch (fieldOf(k, names)) {
      case 0:
        takeString(v, p.KeyID);
        break;
      case 1:
        takeString(v, p.Pub);
        break;
      case 2:
        takeString(v, p.Name);
        break;
      case 3:
        takeInt(v, p.Added);
        break;
      case 4:
        takeInt(v, p.LastUsed);
        break;
      default:
        break;
    }
  }
  return p;
}

}  // namespace

bool parseConfig(std::string_view text, Config& c) {
  // The false turns exceptions off: malformed text comes back as a discarded value. Nothing has
  // been written to c at that point, so a failed parse leaves it unchanged.
  ojson doc = ojson::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  if (!doc.is_object()) return doc.is_null();  // "null" decodes to nothing; other values are errors
  static const char* const names[] = {"pcId",      "secret",        "agentKey",  "hub",
                                      "lastHub",   "phones",        "keepAwake", "encoder",
                                      "sendSound", "shareClipboard"};
  for (const auto& [k, v] : doc.items()) {
    switch (fieldOf(k, names)) {
      case 0:
        takeString(v, c.PCID);
        break;
      case 1:
        takeString(v, c.Secret);
        break;
      case 2:
        takeString(v, c.AgentKey);
        break;
      case 3:
        takeString(v, c.Hub);
        break;
      case 4:
        takeString(v, c.LastHub);
        break;
      case 5:
        // Null and an empty array stay distinct: null resets the optional, [] stores an empty
        // list, and serializeConfig writes each back in the same form. Other types leave the field
        // alone.
        if (v.is_null()) {
          c.Phones.reset();
        } else if (v.is_array()) {
          std::vector<Phone> list;
          for (const auto& e : v) list.push_back(parsePhone(e));
          c.Phones = std::move(list);
        }
        break;
      case 6:
        if (v.is_boolean()) c.KeepAwake = v.get<bool>();
        break;
      case 7:
        takeString(v, c.Encoder);
        break;
      case 8:
        if (v.is_boolean()) c.SendSound = v.get<bool>();
        break;
      case 9:
        if (v.is_boolean()) c.ShareClipboard = v.get<bool>();
        break;
      default:
        break;
    }
  }
  return true;
}

// The ordered JSON type keeps members in the order they are inserted here. Hub, LastHub and
// Encoder are left out when empty, which parseConfig reads back as no change to the field.
std::string serializeConfig(const Config& c) {
  ojson o = ojson::object();
  o["pcId"] = c.PCID;
  o["secret"] = c.Secret;
  o["agentKey"] = c.AgentKey;
  if (!c.Hub.empty()) o["hub"] = c.Hub;
  if (!c.LastHub.empty()) o["lastHub"] = c.LastHub;
  if (c.Phones) {
    ojson list = ojson::array();
    for (const auto& p : *c.Phones) {
      ojson e = ojson::object();
      e["keyId"] = p.KeyID;
      e["pub"] = p.Pub;
      e["name"] = p.Name;
      e["added"] = p.Added;
      e["lastUsed"] = p.LastUsed;
      list.push_back(std::move(e));
    }
    o["phones"] = std::move(list);
  } else {
    o["phones"] = nullptr;
  }
  o["keepAwake"] = c.KeepAwake;
  o["sendSound"] = c.SendSound;
  o["shareClipboard"] = c.ShareClipboard;
  if (!c.Encoder.empty()) o["encoder"] = c.Encoder;
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw,
  // and a single bad byte in a name would then prevent saving.
  const std::string raw = o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // "<", ">" and "&" only occur inside strings; write them as escapes so the file
  // is safe to embed anywhere, and the line separators too.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 are three bytes in UTF-8 (E2 80 A8 and E2 80 A9). Skipping two here and
      // one in the loop header passes over the whole character.
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

// Uses the wall clock because the value is stored in the file and must still mean something after
// a restart, which a steady clock does not offer.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- the store

ConfigStore::ConfigStore(std::string dir, AgentKeySource& keys)
    : dir_(std::move(dir)), keys_(&keys) {}

ConfigStore::~ConfigStore() = default;

std::string ConfigStore::path() const {
  return textOf(pathOf(dir_) / "config.json");
}

namespace {

// "config.json.bad-20260115-162005" beside path, a name no file has yet.
std::filesystem::path asideName(const std::filesystem::path& path) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = textOf(path.filename()) + ".bad-" + stamp;
  std::filesystem::path cand = path.parent_path() / pathOf(base);
  std::error_code ec;
  // A second file within the same second gets "-2", the next "-3", and so on.
  for (int n = 2; std::filesystem::exists(cand, ec) && n < 1000; ++n)
    cand = path.parent_path() / pathOf(base + "-" + std::to_string(n));
  return cand;
}

}  // namespace

// Returns an empty string on success, otherwise the error text.
std::string ConfigStore::loadConfig() {
  std::string movedAside;
  std::string err = loadLocked(movedAside);
  // Logged after the lock is released.
  if (!movedAside.empty())
    logf("config.json could not be used, moved aside as %s; starting afresh", movedAside.c_str());
  return err;
}

std::string ConfigStore::loadLocked(std::string& movedAside) {
  namespace fs = std::filesystem;
  // Held to the end, through key generation and the save, so other methods see cfg_ either before
  // or after the whole load.
  std::lock_guard l(mu_);
  const fs::path file = pathOf(path());
  // Only a file that is not there means a first start. One that is there but cannot be
  // read (permissions, a sharing lock, a disk error) stops the start: making a new
  // identity over it would cost every pairing for a passing fault.
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  // Checked before ec is treated as a failure, since status can report a missing file through the
  // error code as well as through the type.
  const bool missing =
      st.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory;
  bool damaged = false;
  if (missing) {
    cfg_.KeepAwake = true;
  } else {
    if (ec) return "read " + textOf(file) + ": " + ec.message();
    if (st.type() != fs::file_type::regular) return "read " + textOf(file) + ": not a file";
    // Cleared so that an old errno value is not reported as the cause. If the stream sets none,
    // the text falls back to "cannot open".
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      const int e = errno;
      if (e == ENOENT) {
        cfg_.KeepAwake = true;  // gone since the test above
      } else {
        return "read " + textOf(file) + ": " +
               (e != 0 ? std::generic_category().message(e) : std::string("cannot open"));
      }
    } else {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) return "read " + textOf(file) + ": read error";
      // Damage does not return here: the steps below fill in the empty identity values, and the
      // unreadable file is moved aside first.
      damaged = !parseConfig(text, cfg_);
    }
  }
  bool made = false;
  if (cfg_.PCID.empty()) {
    cfg_.PCID = randB64(16);
    made = true;
  }
  if (cfg_.Secret.empty()) {
    cfg_.Secret = randB64(32);
    made = true;
  }
  // An empty key just means one has to be generated, but a key that is present and will not load
  // counts as damage. keys_ holds the address given to the constructor, so the key source must
  // outlive the store.
  const bool keyUsable = !cfg_.AgentKey.empty() && keys_->load(cfg_.AgentKey);
  if (!cfg_.AgentKey.empty() && !keyUsable)
    damaged = true;  // the old key would be lost with the file
  if (damaged) {
    // Kept for the user (or support) before the file is replaced; private like the original.
    const fs::path aside = asideName(file);
    // Must come before saveLocked, which replaces config.json. If the rename fails, the load stops
    // with the old file still in place.
    fs::rename(file, aside, ec);
    if (ec) return "move " + textOf(file) + " aside: " + ec.message();
    fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    movedAside = textOf(aside.filename());
  }
  if (!keyUsable) {
    std::string err;
    std::string enc = keys_->generate(err);
    if (enc.empty()) return err;
    cfg_.AgentKey = std::move(enc);
    made = true;
  }
  // Writes only when a value was generated, so an ordinary start leaves the file untouched.
  return made ? saveLocked() : "";
}

// Expects the caller to hold mu_. The text goes to a temporary file that then replaces the real
// one, so a failed write leaves the previous config.json as it was.
std::string ConfigStore::saveLocked() {
  const std::string p = path();
  const std::string tmp = p + ".tmp";
  if (std::string err = writePrivateFile(tmp, serializeConfig(cfg_)); !err.empty()) return err;
  return replaceFile(tmp, p);
}

// Returns a copy, so the caller can use it after the lock is released while other threads change
// the list.
std::optional<Phone> ConfigStore::findPhone(const std::string& keyId) {
  std::lock_guard l(mu_);
  if (cfg_.Phones)
    for (const auto& p : *cfg_.Phones)
      if (p.KeyID == keyId) return p;
  return std::nullopt;
}

void ConfigStore::addPhone(Phone p) {
  std::lock_guard l(mu_);
  // The list may be unset, after a first start or a null in the file, and needs creating before
  // the push.
  if (!cfg_.Phones) cfg_.Phones.emplace();
  cfg_.Phones->push_back(std::move(p));
  saveLocked();
}

// Erases each entry with this id; an unknown id changes nothing in the list, but the file is still
// rewritten.
void ConfigStore::removePhone(const std::string& keyId) {
  std::lock_guard l(mu_);
  if (cfg_.Phones) std::erase_if(*cfg_.Phones, [&](const Phone& p) { return p.KeyID == keyId; });
  saveLocked();
}

void ConfigStore::touchPhone(const std::string& keyId) {
  std::lock_guard l(mu_);
  const int64_t now = nowMillis();
  if (cfg_.Phones)
    for (auto& p : *cfg_.Phones)
      if (p.KeyID == keyId) p.LastUsed = now;
  saveLocked();
}

}  // namespace tovi
