/*
 * Parses JSON text into a value tree and checks single values against a wanted type. Repeated keys
 * are refused during parsing, because the finished tree would no longer show them. Failures leave
 * as ReadError, except from integer_problem, which returns its message so that the caller decides;
 * unsigned_integer throws it.
 */
#include "util/json_read.h"

#include <set>
#include <vector>

namespace vrel::jsonread {

std::string type_error(const nlohmann::json& v, std::string_view expected) {
  std::string what;
  switch (v.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean: what = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    // With the replace handler, dump does not throw on a string holding invalid UTF-8.
    case nlohmann::json::value_t::string: what = "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: what = "integer `" + v.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: {
      std::string d = v.dump();
      if (d.find_first_of(".eE") == std::string::npos) d += ".0";
      what = "floating point `" + d + "`";
      break;
    }
    case nlohmann::json::value_t::array: what = "sequence"; break;
    case nlohmann::json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  std::string s = "invalid type: " + what + ", expected ";
  s += expected;
  return s;
}

std::string text(const nlohmann::json& v) {
  if (!v.is_string()) throw ReadError{type_error(v, "a string")};
  return v.get<std::string>();
}

std::optional<std::string> integer_problem(const nlohmann::json& v, int64_t min, uint64_t max, std::string_view name) {
  // is_number_integer is true for unsigned values too, so they are taken first: one above
  // INT64_MAX would not fit the int64_t below.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= max) return std::nullopt;
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // A negative i at or above min is accepted before the cast, which would turn -1 into 2^64-1
    // and fail the test against max.
    if (i >= min && (i < 0 || static_cast<uint64_t>(i) <= max)) return std::nullopt;
  } else {
    return type_error(v, name);
  }
  return "invalid value: integer `" + v.dump() + "`, expected " + std::string(name);
}

uint64_t unsigned_integer(const nlohmann::json& v, uint64_t max, std::string_view name) {
  if (auto problem = integer_problem(v, 0, max, name)) throw ReadError{*problem};
  // The check above used 0 as the minimum, so a signed value is not negative here and the cast
  // keeps it.
  return v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
}

namespace {
struct DuplicateKey {
  std::string key;
};
}  // namespace

nlohmann::json parse_strict(std::string_view text) {
  // One set of keys for each object still open, innermost last: {"a":{"a":1}} passes, while
  // {"a":1,"a":2} fails at the second key.
  std::vector<std::set<std::string>> seen;
  auto watch = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      seen.emplace_back();
    } else if (ev == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (ev == E::key && !seen.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      // Throwing ends the parse at once; returning false from the callback would only drop the
      // value and go on.
      if (!seen.back().insert(k).second) throw DuplicateKey{k};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const DuplicateKey& d) {
    throw ReadError{"duplicate field `" + d.key + "`"};
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix; the rest names the position.
    std::string m = e.what();
    if (auto p = m.find("] "); m.rfind("[json.exception", 0) == 0 && p != std::string::npos) m.erase(0, p + 2);
    throw ReadError{m};
  }
}

}  // namespace vrel::jsonread
