// JSON conventions of the product: records are written in their declared field
// order (ordered_json), and keys coming from servers and state files are
// matched without regard to letter case.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace kestil::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses without throwing; the error text is the parser's.
Result<Json> parseJson(std::string_view text);
// Parses a text that must hold an object; another value fails with
// `notObject`, a text that does not parse with the parser's error.
Result<Json> parseObject(std::string_view text, std::string_view notObject);

// The member named `key`, matched case-insensitively (an exact match wins).
const Json* findKey(const Json& object, std::string_view key);

// Typed readers over findKey. A missing key or null yields the fallback; a value
// of the wrong type is an error, as a strict decoder would report it.
Result<std::string> getString(const Json& object, std::string_view key, std::string fallback = {});
Result<int64_t> getInt(const Json& object, std::string_view key, int64_t fallback = 0);
Result<bool> getBool(const Json& object, std::string_view key, bool fallback = false);

// Reads the fields of one record. A key that is missing or null keeps the
// field's current value (decoding over defaults); the first value of a wrong
// type is kept as the error and later reads are skipped.
class JsonFields {
 public:
  explicit JsonFields(const Json& object) : object_(object) {}
  JsonFields& text(std::string_view key, std::string& out);
  JsonFields& number(std::string_view key, int64_t& out);
  JsonFields& number(std::string_view key, int& out);
  JsonFields& flag(std::string_view key, bool& out);
  Status status() const;

 private:
  const Json& object_;
  std::optional<Error> error_;
};

// One field of a stored record: its key and the member that holds it. A record
// lists its fields once and both writes and reads through the list, so a key
// cannot be spelled one way when written and another when read.
template <class R>
struct JsonMember {
  const char* key;
  std::variant<std::string R::*, int64_t R::*, int R::*, bool R::*> member;
  bool omitEmpty = false;  // a text left out of the object while empty, a flag while false, a number while 0
};

// The record's fields as an object, in the list's order.
template <class R, size_t N>
OrderedJson writeMembers(const R& record, const JsonMember<R> (&members)[N]) {
  OrderedJson j = OrderedJson::object();
  for (const JsonMember<R>& m : members) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            if (m.omitEmpty && value.empty()) return;
          } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
            if (m.omitEmpty && !value) return;
          } else if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>>) {
            if (m.omitEmpty && value == 0) return;
          }
          j[m.key] = value;
        },
        m.member);
  }
  return j;
}

// Reads the listed fields of `object` over `record` with JsonFields' rules.
template <class R, size_t N>
Status readMembers(const Json& object, R& record, const JsonMember<R> (&members)[N]) {
  JsonFields f(object);
  for (const JsonMember<R>& m : members) {
    std::visit(
        [&](auto member) {
          auto& out = record.*member;
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, std::string>) f.text(m.key, out);
          else if constexpr (std::is_same_v<T, bool>) f.flag(m.key, out);
          else f.number(m.key, out);
        },
        m.member);
  }
  return f.status();
}

// Two-space indent, no trailing line break: the form of every state file.
std::string dumpIndented(const OrderedJson& value);
std::string dumpCompact(const OrderedJson& value);

}  // namespace kestil::base
