// JSON output with exact bytes, and decoding helpers over nlohmann::json.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace quillmere::base {

// A parsed document. Its strings (member names and values, and the parser's
// own buffer while it reads them) live in wiping memory: the documents the
// agent reads from the cloud and the store carry secrets, and the parser
// cannot know which strings those are.
using Json = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t,
                                  std::uint64_t, double, WipingAllocator>;

// Appends `s` as a JSON string: `"` and `\` escaped; \b \f \n \r \t; other
// bytes below 0x20 as \u00XX; < > & as \u003c \u003e \u0026; U+2028/U+2029
// escaped; each byte that is not valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Builds one JSON document, compact or indented by two spaces. Members are
// written in the order they are added; the *OmitEmpty calls skip empty text,
// zero and absent values.
class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

  JsonWriter& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  JsonWriter& Field(std::string_view key, const std::vector<std::string>& v);
  JsonWriter& FieldOmitEmpty(std::string_view key, std::string_view v);
  JsonWriter& FieldOmitEmpty(std::string_view key, const char* v) {
    return FieldOmitEmpty(key, std::string_view(v));
  }
  JsonWriter& FieldOmitEmpty(std::string_view key, int64_t v);
  JsonWriter& FieldOmitEmpty(std::string_view key, std::optional<bool> v);

  JsonWriter& Field(std::string_view key, const Secret& v) { return Key(key).String(v.view()); }

  // The document so far; the writer is empty afterwards.
  std::string Take();
  // The same, for a document that holds secrets.
  Secret TakeSecret();

 private:
  void BeforeValue();
  JsonWriter& Close(char c);
  void Newline();
  // Wiping memory: the documents written here include the store's envelope
  // and requests that carry tokens, and growth frees the old buffer.
  WipingString out_;
  bool indent_;
  // One entry per open container: whether it already holds a member.
  std::vector<bool> stack_;
  bool after_key_ = false;
};

// Deepest nesting of arrays and objects that ParseJson accepts; nothing the
// agent reads comes close.
inline constexpr size_t kMaxJsonDepth = 64;

// nlohmann's tree builder for sax_parse, refusing to open more than
// kMaxJsonDepth arrays and objects inside each other: a deep document costs
// memory per level long before it is refused for anything else. When it
// refuses, sax_parse returns false and too_deep() is true.
class BoundedJsonDom : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit BoundedJsonDom(Json& root) : Base(root, /*allow_exceptions=*/true) {}
  bool start_object(size_t n) { return Enter() && Base::start_object(n); }
  bool start_array(size_t n) { return Enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // nlohmann 3.11's binary readers, compiled in by sax_parse, hand a number's
  // text over as std::string whatever the document's string type; the tree
  // keeps only the value.
  bool number_float(Json::number_float_t v, std::string_view) { return Base::number_float(v, {}); }
  bool too_deep() const { return too_deep_; }

 private:
  bool Enter();
  size_t depth_ = 0;
  bool too_deep_ = false;
};

// A document that BoundedJsonDom refused: "json: exceeded max depth of 64".
extern const Error ErrJsonTooDeep;

// Parses one complete JSON document; trailing data other than white space is
// an error, and so is nesting deeper than kMaxJsonDepth.
Result<Json> ParseJson(std::string_view bytes);

// Reads members of one JSON object into fields. The first failure sticks and
// is returned by Finish(). A JSON null member, and a null document, leave
// fields as they are. Strict readers refuse members that were never asked
// for; every reader refuses members of the wrong type.
class JsonObjectReader {
 public:
  // `what` names the record in messages ("command", "state").
  JsonObjectReader(const Json& v, std::string_view what, bool strict);
  // The reader keeps a reference to the document: no temporary, such as one
  // converted from another nlohmann type.
  JsonObjectReader(Json&& v, std::string_view what, bool strict) = delete;

  JsonObjectReader& String(std::string_view key, std::string& out);
  JsonObjectReader& SecretString(std::string_view key, Secret& out);
  JsonObjectReader& Int64(std::string_view key, int64_t& out);
  JsonObjectReader& Int(std::string_view key, int& out);
  // A whole number beyond int's range gives its nearest end instead of an
  // error. Only the integers that Int64 reads, or a positive one above them.
  JsonObjectReader& SaturatedInt(std::string_view key, int& out);
  JsonObjectReader& Bool(std::string_view key, bool& out);
  JsonObjectReader& OptionalBool(std::string_view key, std::optional<bool>& out);
  JsonObjectReader& StringList(std::string_view key, std::vector<std::string>& out);
  // The raw member (nullptr when missing), marked as known.
  const Json* Raw(std::string_view key);
  // A strict reader names an unknown member in its error; a document that
  // may hold secrets (the store's decrypted envelope) keeps even member names
  // out of its errors.
  JsonObjectReader& HideUnknownNames() {
    name_unknown_ = false;
    return *this;
  }

  Error Finish();

 private:
  const Json* Find(std::string_view key);
  void TypeError(std::string_view key, std::string_view want);
  const Json& v_;
  std::string what_;
  bool strict_;
  bool name_unknown_ = true;
  std::vector<std::string> known_;
  Error err_;
};

}  // namespace quillmere::base
