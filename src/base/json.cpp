/*
 * Wraps the JSON library with error values: parsing and dumping never throw, and the readField
 * overloads copy one typed member into an existing variable. A missing or null member leaves the
 * variable untouched and succeeds, so callers can preset defaults. A member of the wrong type
 * fails with a message naming the key.
 */
#include "base/json.h"

#include <limits>

namespace tarnwell {

Result<Json> parseJson(std::string_view text) {
  // With allow_exceptions false, bad input returns a discarded value instead of throwing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

// Output is compact, and invalid UTF-8 is replaced rather than raising an error.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {
Error typeError(const char* key, const char* want) {
  return Error(std::string("json: field \"") + key + "\" is not " + want);
}
}  // namespace

Result<void> readField(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(typeError(key, "a string"));
  out = it->get<std::string>();
  return {};
}

Result<void> readField(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // Unsigned values above the int64 maximum would not fit in int64_t, so they are refused.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return fail(typeError(key, "a 64-bit integer"));
    }
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Whole-number floats are accepted: 3.0 gives 3, while 3.5 fails.
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return fail(typeError(key, "an integer"));
}

Result<void> readField(const Json& j, const char* key, int& out) {
  // v is seeded with out, so a missing member leaves out unchanged after the copy back.
  int64_t v = out;
  TRY(readField(j, key, v));
  // Example: 3000000000 reads as an int64 but exceeds the int range, so it fails.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return fail(typeError(key, "a 32-bit integer"));
  }
  out = static_cast<int>(v);
  return {};
}

Result<void> readField(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(typeError(key, "a boolean"));
  out = it->get<bool>();
  return {};
}

Result<void> expectObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return fail("json: " + std::string(what) + " is not an object");
  return {};
}

}  // namespace tarnwell
