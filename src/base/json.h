// JSON helpers for the wire and settings records: lower camel case keys, fields "omitted when
// empty" left out, unknown keys ignored, 64-bit integers kept exact. Nothing here throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tarnwell {

using Json = nlohmann::ordered_json;  // keys keep the order in which they were written

// Parses a JSON text; a syntax error becomes an Error.
Result<Json> parseJson(std::string_view text);

// Compact text of a value (no blanks, keys in insertion order).
std::string dumpJson(const Json& j);

// Field writers that leave the key out when the value is empty, false or zero.
inline void putOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void putOmitEmpty(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
inline void putOmitEmpty(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Field readers: a missing key or null leaves `out` unchanged; a value of the wrong type is an
// error naming the key. `j` must be an object (readObject checks that).
Result<void> readField(const Json& j, const char* key, std::string& out);
Result<void> readField(const Json& j, const char* key, int64_t& out);
Result<void> readField(const Json& j, const char* key, int& out);
Result<void> readField(const Json& j, const char* key, bool& out);

// Reads a list: of texts, or of records through their fromJson (found by argument-dependent
// lookup). A missing key or null leaves `out` unchanged; anything but a list is an error.
template <typename T>
Result<void> readList(const Json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(std::string("json: field \"") + key + "\" is not a list");
  std::vector<T> items;
  items.reserve(it->size());
  for (const auto& item : *it) {
    T v;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!item.is_string()) return fail(std::string("json: field \"") + key + "\" holds a non-text");
      v = item.template get<std::string>();
    } else {
      TRY(fromJson(item, v));
    }
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

// Fails unless j is an object; `what` names the record in the message.
Result<void> expectObject(const Json& j, std::string_view what);

}  // namespace tarnwell
