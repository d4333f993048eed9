// JSON conventions of the product: records are written in their declared field
// order (ordered_json), and keys coming from servers and state files are
// matched without regard to letter case.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestil::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses without throwing; the error text is the parser's.
Result<Json> parseJson(std::string_view text);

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

// Two-space indent, no trailing line break: the form of every state file.
std::string dumpIndented(const OrderedJson& value);
std::string dumpCompact(const OrderedJson& value);

}  // namespace kestil::base
