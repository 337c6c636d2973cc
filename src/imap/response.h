#pragma once
// What the response parser produces. Plain data, no I/O, no dependencies beyond the
// standard library, so the parser also builds on its own for the fuzzer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrel::imap {

// One element of the generic syntax: an atom (numbers and flags included), a string
// (quoted or literal, already unescaped), NIL, or a parenthesised list.
struct Value {
  enum class Type : std::uint8_t { Atom, String, Nil, List };
  Type type = Type::Nil;
  std::string text;          // Atom, String
  std::vector<Value> list;   // List

  static Value atom(std::string s) { return {Type::Atom, std::move(s), {}}; }
  static Value string(std::string s) { return {Type::String, std::move(s), {}}; }
  static Value nil() { return {}; }
  static Value of_list(std::vector<Value> v) { return {Type::List, {}, std::move(v)}; }

  bool is_nil() const { return type == Type::Nil; }
  bool is_list() const { return type == Type::List; }
  // Atom or string: the text; NIL and lists have none.
  bool has_text() const { return type == Type::Atom || type == Type::String; }
  // An atom of decimal digits that fits 32 bits.
  std::optional<std::uint32_t> number() const;
  std::optional<std::uint64_t> number64() const;

  bool operator==(const Value&) const = default;
};

enum class Status : std::uint8_t { Ok, No, Bad, Bye, Preauth };

// "[NAME args]" at the start of a status text. `name` is upper-cased; `args` holds the
// parsed arguments and `raw_args` the bytes between the name and the closing bracket.
struct ResponseCode {
  std::string name;
  std::string raw_args;
  std::vector<Value> args;

  // The single number of UIDVALIDITY, UIDNEXT, UNSEEN and the like.
  std::optional<std::uint32_t> number() const;
  // The atoms of CAPABILITY, or of the one list of PERMANENTFLAGS.
  std::vector<std::string> atoms() const;

  bool operator==(const ResponseCode&) const = default;
};

struct StatusText {
  Status status = Status::Ok;
  std::optional<ResponseCode> code;
  std::string text;

  bool operator==(const StatusText&) const = default;
};

struct ListEntry {
  std::vector<std::string> attributes;   // as the server spelled them, e.g. "\HasNoChildren"
  std::optional<std::string> delimiter;  // none for NIL
  std::string name;                      // undecoded
  bool operator==(const ListEntry&) const = default;
};

struct FetchItem {
  std::string name;  // upper-cased, section included: "BODY[HEADER]", "RFC822.SIZE"
  Value value;
  bool operator==(const FetchItem&) const = default;
};

struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;  // the first INTERNALDATE item
  std::optional<std::uint64_t> rfc822_size;
  std::vector<FetchItem> items;  // every item in the order sent, the ones above included

  // The first item with this (upper-case) name.
  const Value* item(std::string_view name) const;
  bool has_flag(std::string_view flag) const;  // ASCII case-insensitive
  // Data of the first BODY[HEADER] or RFC822.HEADER item that carries data.
  std::optional<std::string_view> header_data() const;
  // Data of the first BODY[] or RFC822 item that carries data.
  std::optional<std::string_view> body_data() const;

  bool operator==(const FetchData&) const = default;
};

enum class ResponseKind : std::uint8_t {
  Continuation,  // "+ text": status.text holds the text
  Tagged,        // tag + status
  Status,        // "* OK/NO/BAD/BYE/PREAUTH ..."
  Capability,    // atoms
  List,          // list (LIST and LSUB; name says which)
  Flags,         // atoms
  Search,        // numbers
  Exists,        // number
  Recent,        // number
  Expunge,       // number
  Fetch,         // fetch
  Other,         // name (+ number when it had one) and values or raw
};

struct Response {
  ResponseKind kind = ResponseKind::Other;
  std::string tag;                     // Tagged
  std::string name;                    // upper-cased keyword of untagged data ("LSUB", "STATUS", ...)
  std::uint32_t number = 0;            // Exists, Recent, Expunge, Fetch (sequence number)
  StatusText status;                   // Tagged, Status, Continuation
  std::vector<std::string> atoms;      // Capability, Flags
  std::vector<std::uint32_t> numbers;  // Search
  ListEntry list;                      // List
  FetchData fetch;                     // Fetch
  std::vector<Value> values;           // Other: the data after the keyword
  std::string raw;                     // Other: the data when it did not parse as values
  std::size_t size = 0;                // bytes the response took on the wire

  bool operator==(const Response&) const = default;
};

// Folds FETCH response `b` into `a`, both about the same message: a server may send a flag
// update at any time, also before or after the data of a FETCH. Later flags win; the first
// UID, INTERNALDATE and RFC822.SIZE stay; the items of both are kept in order.
void merge_fetch(FetchData& a, FetchData&& b);

// The FETCH responses of one command, one entry per message: responses with the same sequence
// number or the same UID are merged. EXPUNGE responses must be passed on, as they renumber.
class FetchMerger {
 public:
  // Answers the index of the entry the response went into.
  std::size_t add(FetchData f);
  void expunged(std::uint32_t seq);
  std::vector<FetchData>& entries() { return entries_; }

 private:
  std::vector<FetchData> entries_;
  std::unordered_map<std::uint32_t, std::size_t> by_seq_;
  std::unordered_map<std::uint32_t, std::size_t> by_uid_;
};

std::string ascii_upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

}  // namespace vrel::imap
