#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::jsonread {

// Thrown inside the record readers; the public readers turn it into their error text.
struct ReadError {
  std::string message;
};

// The reader's words for a value of the wrong type, e.g. "invalid type: null, expected a string".
std::string type_error(const nlohmann::json& v, std::string_view expected);

std::string text(const nlohmann::json& v);
// Why v is not an integer (no fraction or exponent) within min..max, in the reader's words with
// `name` as the expected type ("u32"); none when it is one.
std::optional<std::string> integer_problem(const nlohmann::json& v, int64_t min, uint64_t max, std::string_view name);
// Integers only (no fraction or exponent) within 0..max.
uint64_t unsigned_integer(const nlohmann::json& v, uint64_t max, std::string_view name);

// Parses JSON text whole; a key given twice in one object fails. Throws ReadError.
nlohmann::json parse_strict(std::string_view text);

}  // namespace vrel::jsonread
