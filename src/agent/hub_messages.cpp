// The messages the hub link receives, read as records.
#include "hub_messages.h"

#include <nlohmann/json.hpp>

#include "equal_fold.h"
#include "json_depth.h"

namespace tovi {

namespace {

std::optional<nlohmann::ordered_json> parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

bool readRecord(const nlohmann::ordered_json& j, std::initializer_list<RecordField> fields) {
  if (j.is_null()) return true;  // null fills nothing
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const RecordField* f = nullptr;
    for (const RecordField& c : fields)
      if (it.key() == c.name) f = &c;
    if (!f)
      for (const RecordField& c : fields)
        if (equalFold(it.key(), c.name)) {
          f = &c;
          break;
        }
    if (!f) continue;
    const auto& v = it.value();
    if (f->kind == FieldKind::Str) {
      if (v.is_string())
        *f->dst = v.get<std::string>();
      else if (!v.is_null())
        return false;
    } else {
      *f->dst = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return true;
}

std::optional<HubMsg> parseHubMsg(std::string_view data) {
  auto j = parseJson(data);
  if (!j) return std::nullopt;
  HubMsg h;
  if (!readRecord(*j, {{"t", FieldKind::Str, &h.T},
                       {"sid", FieldKind::Str, &h.Sid},
                       {"m", FieldKind::Raw, &h.M},
                       {"servers", FieldKind::Raw, &h.Servers},
                       {"app", FieldKind::Str, &h.App}}))
    return std::nullopt;
  return h;
}

std::optional<PhoneMsg> parsePhoneMsg(std::string_view raw) {
  auto j = parseJson(raw);
  if (!j) return std::nullopt;
  PhoneMsg m;
  if (!readRecord(*j, {{"t", FieldKind::Str, &m.T},
                       {"code", FieldKind::Str, &m.Code},
                       {"pub", FieldKind::Str, &m.Pub},
                       {"name", FieldKind::Str, &m.Name},
                       {"keyId", FieldKind::Str, &m.KeyID},
                       {"sdp", FieldKind::Str, &m.SDP},
                       {"sig", FieldKind::Str, &m.Sig},
                       {"commit", FieldKind::Str, &m.Commit},
                       {"proof", FieldKind::Str, &m.Proof},
                       {"nonce", FieldKind::Str, &m.Nonce}}))
    return std::nullopt;
  return m;
}

}  // namespace tovi
