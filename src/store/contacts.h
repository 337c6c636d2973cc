#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace vrel::store {

struct ContactSuggestion {
  std::string name;
  std::string addr;
  bool operator==(const ContactSuggestion&) const = default;
};

// Counts one use of a recipient address for the account. The address is trimmed and lower-cased;
// an empty address and the account's own address are skipped without error. An empty name keeps
// the stored one. The caller holds the db lock.
Status record_contact(Db& db, std::string_view account, std::string_view name, std::string_view address,
                      int64_t time);

// The trimmed query made ready for the suggestion patterns: lower-cased, without '%' and '_'.
// A query of only '%' and '_' becomes empty and so matches every contact.
std::string clean_contact_query(std::string_view trimmed);

// Up to six contacts whose address or a word of whose name begins with `cleaned` (from
// clean_contact_query), most used first, then most recently used. The caller holds the db lock.
Result<std::vector<ContactSuggestion>> suggest_contacts(Db& db, std::string_view account, std::string_view cleaned);

// Full Unicode lower-casing of UTF-8 text; bytes that are not UTF-8 are kept as they are.
std::string unicode_lower(std::string_view s);

}  // namespace vrel::store
