/*
 * Writes JSON text byte for byte and reads parsed documents into typed fields. JsonWriter appends
 * to one wiping buffer and keeps a stack with one flag per open container, which decides commas
 * and indentation; every key and string goes through AppendEscaped. ParseJson feeds the bytes
 * through JsonByteIter into BoundedJsonDom and turns exceptions and depth refusals into Errors.
 * Their text keeps no part of the input. JsonObjectReader then reads members one call at a time
 * and records each key asked for, so that Finish can refuse, on a strict reader, any member never
 * asked for.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_input.h"
#include "base/text.h"

namespace quillmere::base {

namespace {

template <class S>
void AppendEscaped(S& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    // ASCII bytes are handled one at a time; anything from 0x80 up is decoded as a UTF-8 sequence
    // below.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // DecodeRune reads the sequence that starts at i, and i then advances by the length it
    // reports, whether or not the sequence was valid.
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // U+2028 and U+2029 are escaped even though they are valid; every other valid sequence is
      // copied unchanged.
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { AppendEscaped(out, s); }

// Only indented writers break lines. The new line is indented two spaces per container still open,
// so Close pops first and puts its bracket at the parent's depth.
void JsonWriter::Newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

// A value right after Key gets no comma or newline, because the key already took them. In a
// container, every entry after the first is preceded by a comma. A top-level value gets neither.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) out_ += ',';
    stack_.back() = true;
    Newline();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(false);
  return *this;
}

// An empty container closes on the same line as "{}" or "[]". Indented, BeginObject, Field("a",
// 1), EndObject gives "{", a newline, two spaces, "a": 1, a newline and "}".
JsonWriter& JsonWriter::Close(char c) {
  bool had = stack_.back();
  stack_.pop_back();
  if (had) Newline();
  out_ += c;
  return *this;
}

JsonWriter& JsonWriter::EndObject() { return Close('}'); }

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() { return Close(']'); }

// A key passes through BeforeValue like a value, so the comma and newline come before it and the
// value that follows sits right after the colon.
JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendEscaped(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendEscaped(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Field(std::string_view key, const std::vector<std::string>& v) {
  Key(key).BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view key, std::string_view v) {
  return v.empty() ? *this : Field(key, v);
}

// Only zero is skipped; a negative number is written.
JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view key, int64_t v) {
  return v == 0 ? *this : Field(key, v);
}

// Only an absent value is skipped; false is still written.
JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view key, std::optional<bool> v) {
  return v ? Field(key, *v) : *this;
}

// Copies the buffer out, then empties the writer through TakeSecret, whose Secret is discarded.
std::string JsonWriter::Take() {
  std::string out(out_);
  TakeSecret();
  return out;
}

// Clearing the stack and the pending-key flag lets the same writer start a new document; out_ is
// moved out and left empty.
Secret JsonWriter::TakeSecret() {
  stack_.clear();
  after_key_ = false;
  return Secret(std::exchange(out_, {}));
}

namespace {

std::string CleanParseMessage(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the
  // useful part.
  auto pos = what.find("] ");
  std::string msg = pos == std::string::npos ? what : what.substr(pos + 2);
  // It also quotes the text it last read, which may be any part of a
  // document that carries secrets (a token half-way through a broken
  // answer). The position in the message is enough to find the fault.
  size_t lastRead = msg.find("; last read: ");
  if (lastRead != std::string::npos) msg.resize(lastRead);
  // And a number too large for it, which may be as long as the document.
  size_t number = msg.find("number overflow parsing '");
  // Everything after "number overflow" goes, including the quoted digits.
  if (number != std::string::npos) msg.resize(number + std::string_view("number overflow").size());
  return msg;
}

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    // Signed, unsigned and floating values all land here, as does any type not listed above.
    default:
      return "number";
  }
}

}  // namespace

const Error ErrJsonTooDeep =
    Error::New(fmt::format("json: exceeded max depth of {}", kMaxJsonDepth));

// depth_ counts open containers, and the end_ calls lower it so siblings don't add up. With
// kMaxJsonDepth 64, the 64th nested container is accepted; the 65th makes depth_ 65, sets
// too_deep_ and stops the parse.
bool BoundedJsonDom::Enter() {
  too_deep_ = ++depth_ > kMaxJsonDepth;
  return !too_deep_;
}

Result<Json> ParseJson(std::string_view bytes) {
  // The parser would skip a byte-order mark; JSON text has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return Error::New("json: invalid character 'ï' looking for beginning of value");
  }
  Json doc;
  try {
    BoundedJsonDom sax(doc);
    // A syntax error throws, because the base builder allows exceptions. A depth refusal only
    // makes sax_parse return false, hence the separate too_deep check, which drops the partly
    // built doc.
    Json::sax_parse(JsonByteIter{bytes.data()}, JsonByteIter{bytes.data() + bytes.size()}, &sax);
    if (sax.too_deep()) return ErrJsonTooDeep;
  } catch (const Json::exception& e) {
    return Error::New("json: " + CleanParseMessage(e.what()));
  }
  return doc;
}

JsonObjectReader::JsonObjectReader(const Json& v, std::string_view what, bool strict)
    : v_(v), what_(what), strict_(strict) {
  // A null document gets no error and reads like an object with no members. Any other kind fails
  // here, and every later call then only records its key.
  if (!v.is_object() && !v.is_null()) {
    err_ = Error::New(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(v), what_));
  }
}

// The key is recorded even when nothing is read, so Finish counts it as known. A member holding
// JSON null gives nullptr and leaves the caller's field unchanged.
const Json* JsonObjectReader::Find(std::string_view key) {
  known_.emplace_back(key);
  if (err_ || !v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike Find, this returns a member that holds JSON null, so the caller can tell null from
// missing.
const Json* JsonObjectReader::Raw(std::string_view key) {
  known_.emplace_back(key);
  if (err_ || !v_.is_object()) return nullptr;
  auto it = v_.find(key);
  return it == v_.end() ? nullptr : &*it;
}

// Only the first error is kept. at(key) finds the member, since each caller passes a key that Find
// just returned. Example: "json: cannot unmarshal string into field command.id of type int64".
void JsonObjectReader::TypeError(std::string_view key, std::string_view want) {
  if (err_) return;
  err_ = Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                KindOf(v_.at(key)), what_, key, want));
}

JsonObjectReader& JsonObjectReader::String(std::string_view key, std::string& out) {
  if (const auto* m = Find(key)) {
    if (m->is_string()) {
      // get_ref needs the document's exact string type; the text is then copied into the plain
      // std::string.
      out.assign(m->get_ref<const WipingString&>());
    } else {
      TypeError(key, "string");
    }
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::SecretString(std::string_view key, Secret& out) {
  if (const auto* m = Find(key)) {
    if (m->is_string()) {
      out = Secret(std::string_view(m->get_ref<const WipingString&>()));
    } else {
      TypeError(key, "string");
    }
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::Int64(std::string_view key, int64_t& out) {
  if (const auto* m = Find(key)) {
    // A parsed non-negative integer is stored unsigned, so most positive values take the second
    // branch, which allows up to INT64_MAX. Floating values, even 2.0, and larger unsigned values
    // are type errors.
    if (m->is_number_integer() && !m->is_number_unsigned()) {
      out = m->get<int64_t>();
    } else if (m->is_number_unsigned() && m->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(m->get<uint64_t>());
    } else {
      TypeError(key, "int64");
    }
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::Int(std::string_view key, int& out) {
  // Seeded with out, so an absent or null member writes back the same value.
  int64_t v = out;
  Int64(key, v);
  // Example: 3000000000 reads as an int64, lies above INT32_MAX and fails as "int". out is left
  // unchanged, as it is after any earlier error.
  if (err_.ok() && (v < INT32_MIN || v > INT32_MAX)) {
    TypeError(key, "int");
  } else if (err_.ok()) {
    out = static_cast<int>(v);
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::SaturatedInt(std::string_view key, int& out) {
  const auto* m = Find(key);
  // An unsigned value above INT64_MAX would fail in Int64, so it is caught first and gives
  // INT32_MAX.
  if (m != nullptr && m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)) {
    out = INT32_MAX;
    return *this;
  }
  int64_t v = out;
  Int64(key, v);
  // Example: -5000000000 clamps to INT32_MIN.
  if (err_.ok()) out = static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  return *this;
}

JsonObjectReader& JsonObjectReader::Bool(std::string_view key, bool& out) {
  if (const auto* m = Find(key)) {
    if (m->is_boolean()) {
      out = m->get<bool>();
    } else {
      TypeError(key, "bool");
    }
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::OptionalBool(std::string_view key, std::optional<bool>& out) {
  if (const auto* m = Find(key)) {
    if (m->is_boolean()) {
      // A null member leaves out as it was; a value already set is not reset to nullopt.
      out = m->get<bool>();
    } else {
      TypeError(key, "bool");
    }
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::StringList(std::string_view key,
                                               std::vector<std::string>& out) {
  if (const auto* m = Find(key)) {
    if (!m->is_array()) {
      TypeError(key, "[]string");
      return *this;
    }
    // Elements are collected locally and moved into out only when all are valid, so one bad
    // element leaves out untouched.
    std::vector<std::string> list;
    for (const auto& e : *m) {
      if (e.is_null()) {
        // A null element becomes an empty string.
        list.emplace_back();
      } else if (e.is_string()) {
        list.emplace_back(e.get_ref<const WipingString&>());
      } else {
        TypeError(key, "[]string");
        return *this;
      }
    }
    out = std::move(list);
  }
  return *this;
}

Error JsonObjectReader::Finish() {
  // A non-strict reader, a non-object document or an earlier error ends here.
  if (err_ || !strict_ || !v_.is_object()) return err_;
  for (const auto& [k, _] : v_.items()) {
    // Members are visited in the map's sorted key order, and each is searched for linearly in
    // known_. The first unknown one sets the error.
    if (std::find(known_.begin(), known_.end(), std::string_view(k)) == known_.end()) {
      err_ = Error::New(name_unknown_ ? fmt::format("json: unknown field {}", Quote(k))
                                      : std::string("json: unknown field"));
      break;
    }
  }
  return err_;
}

}  // namespace quillmere::base
