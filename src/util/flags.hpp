// A command-line flag parser with the conventional single-program semantics:
// "-name" or "--name", values as "-name=value" or "-name value" (booleans only the former), a
// boolean alone means true, parsing stops at the first non-flag argument or after "--", and
// "-h"/"-help" ask for the usage text unless defined. Not thread-safe; used at start-up only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendlo {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The returned pointers stay valid for the life of the set.
  std::string* String(const std::string& name, const std::string& def, std::string usage);
  std::int64_t* Int(const std::string& name, std::int64_t def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;              // for Outcome::Error, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;  // arguments left after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // Whether the flag was given on the command line.
  bool Given(const std::string& name) const { return given_.count(name) > 0; }

  // "Usage of <name>:\n" followed by one entry per flag in alphabetical order.
  std::string Usage() const;

 private:
  enum class Type { String, Int, Bool };
  struct Flag {
    std::string name, usage, defText;
    Type type;
    std::string* s = nullptr;
    std::int64_t* i = nullptr;
    bool* b = nullptr;
  };
  Flag* find(const std::string& name);
  std::string set(Flag& f, const std::string& value);  // empty on success

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<std::int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::set<std::string> given_;
};

// Parses an integer the way the flag parser does: optional sign, base prefixes 0x, 0o, 0b or a
// leading 0 for octal, "_" between digits only with a prefix. The message is "parse error" or
// "value out of range".
std::optional<std::int64_t> parseInt(const std::string& s, std::string* why = nullptr);

}  // namespace wendlo
