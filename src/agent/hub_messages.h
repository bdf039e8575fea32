// The messages the hub link receives, read as records: members matched by exact name first,
// then without regard to case; unknown members ignored; a member of the wrong type drops the
// whole message.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovi {

// One member of a record: a string (null leaves it unset) or any value kept as JSON text.
enum class FieldKind { Str, Raw };
struct RecordField {
  const char* name;
  FieldKind kind;
  std::string* dst;
};

// Fills the fields from the object j (null fills nothing); false when j is neither, or a
// string field holds another type.
bool readRecord(const nlohmann::ordered_json& j, std::initializer_list<RecordField> fields);

// A message from the hub. M (the phone's message) and Servers are JSON text.
struct HubMsg {
  std::string T, Sid, M, Servers, App;
};
std::optional<HubMsg> parseHubMsg(std::string_view data);

// The fields of a phone's message ("m" of a "from").
struct PhoneMsg {
  std::string T, Code, Pub, Name, KeyID, SDP, Sig, Commit, Proof, Nonce;
};
std::optional<PhoneMsg> parsePhoneMsg(std::string_view raw);

}  // namespace tovi
