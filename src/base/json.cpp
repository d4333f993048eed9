/*
 * Parses JSON text into a value without letting parser exceptions escape, and reads typed fields
 * from parsed objects. Key lookups try the exact name first, then any spelling that differs only
 * in letter case. A missing or null key yields the caller's fallback, and a value of the wrong
 * type yields an error. JsonFields chains such reads over one object, keeps the first error and
 * skips every later read. The dump helpers write ordered values with invalid UTF-8 replaced
 * instead of thrown.
 */
#include "base/json.h"

#include "base/ascii_case.h"

namespace kestil::base {

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // The non-throwing parser does not say where it failed; ask once more
    // with diagnostics but still without letting anything escape.
    try {
      // The throwing parse is run only to obtain its message. If it somehow succeeds, the generic
      // "invalid JSON" below is returned.
      Json again = Json::parse(text);
      (void)again;
    } catch (const Json::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return j;
}

Result<Json> parseObject(std::string_view text, std::string_view notObject) {
  auto j = parseJson(text);
  // A parse error passes through unchanged; only a parsed value that is not an object gets the
  // caller's text.
  if (j && !j->is_object()) return fail(std::string(notObject));
  return j;
}

const Json* findKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact match is looked up first, so with both "Name" and "name" present, asking for "name"
  // returns that member.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  // Json stores object members in a std::map, so the scan runs in sorted key order and returns the
  // first case-insensitive match in that order.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (equalsIgnoreCase(k, key)) return &*it;
  }
  return nullptr;
}

namespace {
// Keeps a field's value, or its error when it has none.
template <typename T>
void keep(Result<T> got, T& out, std::optional<Error>& error) {
  if (got) out = std::move(*got);
  else error = got.error();
}

std::unexpected<Error> typeError(std::string_view key, std::string_view want) {
  return fail("json: cannot unmarshal field \"" + std::string(key) + "\" into " + std::string(want));
}
}  // namespace

Result<std::string> getString(const Json& object, std::string_view key, std::string fallback) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) return typeError(key, "string");
  return v->get<std::string>();
}

Result<int64_t> getInt(const Json& object, std::string_view key, int64_t fallback) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return fallback;
  // A float is accepted only when whole and representable: 3.0 gives 3, while 3.5 or 1e19 give a
  // type error.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Only a whole number inside the 64-bit range converts; converting one
    // outside it is undefined, and a file or server may hold any number.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The range is half-open because 2^63 itself is one past INT64_MAX, while -2^63 is exactly
    // INT64_MIN.
    if (d >= -kLimit && d < kLimit && d == static_cast<double>(static_cast<int64_t>(d))) {
      return static_cast<int64_t>(d);
    }
  }
  return typeError(key, "integer");
}

Result<bool> getBool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) return typeError(key, "bool");
  return v->get<bool>();
}

JsonFields& JsonFields::text(std::string_view key, std::string& out) {
  // The current `out` is passed as the fallback, so a missing or null key leaves the field
  // untouched.
  if (!error_) keep(getString(object_, key, out), out, error_);
  return *this;
}

JsonFields& JsonFields::number(std::string_view key, int64_t& out) {
  if (!error_) keep(getInt(object_, key, out), out, error_);
  return *this;
}

JsonFields& JsonFields::number(std::string_view key, int& out) {
  if (error_) return *this;
  auto v = getInt(object_, key, out);
  // A value that is a valid int64 but outside the int32 range, such as 3000000000, is an error and
  // leaves `out` unchanged.
  if (!v) error_ = v.error();
  else if (*v < INT32_MIN || *v > INT32_MAX) error_ = Error("json: number out of range for field \"" + std::string(key) + "\"");
  else out = static_cast<int>(*v);
  return *this;
}

JsonFields& JsonFields::flag(std::string_view key, bool& out) {
  if (!error_) keep(getBool(object_, key, out), out, error_);
  return *this;
}

Status JsonFields::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

std::string dumpIndented(const OrderedJson& value) {
  // error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing; ensure_ascii is
  // off, so other non-ASCII text stays as UTF-8.
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dumpCompact(const OrderedJson& value) {
  // An indent of -1 gives the compact form, with no line breaks or spaces between tokens.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kestil::base
