/*
 * Registers typed flags, fills them from an argument vector and renders their help text. Each
 * registration puts the value in a heap cell of its own and keeps a descriptor pointing at that
 * cell; the caller holds the same pointer and reads the result through it. Parsing finds the
 * descriptor by name and has the text converted by type and written to the cell. Flags therefore
 * have to be registered before Parse runs, and until then the cells hold their defaults.
 */
#include "util/flags.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace wendlo {

// The value has its own allocation, so growth of the vectors moves only the owning pointers and
// the returned address stays good. The default is also kept as text, which lets Usage show it
// after Parse has overwritten the value.
std::string* FlagSet::String(const std::string& name, const std::string& def, std::string usage) {
  auto p = std::make_unique<std::string>(def);
  auto f = std::make_unique<Flag>(Flag{name, std::move(usage), def, Type::String});
  f->s = p.get();
  strings_.push_back(std::move(p));
  flags_.push_back(std::move(f));
  return strings_.back().get();
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t def, std::string usage) {
  auto p = std::make_unique<std::int64_t>(def);
  auto f = std::make_unique<Flag>(Flag{name, std::move(usage), std::to_string(def), Type::Int});
  f->i = p.get();
  ints_.push_back(std::move(p));
  flags_.push_back(std::move(f));
  return ints_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto p = std::make_unique<bool>(def);
  auto f = std::make_unique<Flag>(Flag{name, std::move(usage), def ? "true" : "false", Type::Bool});
  f->b = p.get();
  bools_.push_back(std::move(p));
  flags_.push_back(std::move(f));
  return bools_.back().get();
}

// Linear search by exact, case-sensitive name; if a name was registered twice, the first
// registration is found.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

namespace {

// Accepts exactly the spellings listed, so "tRUE" or "yes" gives nullopt.
std::optional<bool> parseBool(const std::string& s) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes) {
    if (s == y) return true;
  }
  for (auto n : no) {
    if (s == n) return false;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parseInt(const std::string& in, std::string* why) {
  auto bad = [&](const char* w) -> std::optional<std::int64_t> {
    if (why) *why = w;
    return std::nullopt;
  };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad("parse error");
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. "0755" loses one character and is read in base 8, giving 493, while
  // "09" fails on its digit.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds the prefix letter to lower case, so "0X1F" and "0x1f" are read alike.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x')
      base = 16, prefixed = true, s.remove_prefix(2);
    else if (c == 'o')
      base = 8, prefixed = true, s.remove_prefix(2);
    else if (c == 'b')
      base = 2, prefixed = true, s.remove_prefix(2);
    else
      base = 8, prefixed = true, s.remove_prefix(1);
  }
  if (s.empty()) return bad("parse error");
  // Underscores only with a base prefix, and only between digits.
  unsigned __int128 v = 0;
  // Starting as if an underscore had just been seen rejects one directly after the prefix, as in
  // "0x_1".
  char prev = prefixed ? '_' : 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || prev == '_') return bad("parse error");
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return bad("parse error");
    if (d >= base) return bad("parse error");
    v = v * base + d;
    // Checked after each digit, so v never exceeds 2^63 before the next multiplication and the
    // 128-bit value cannot wrap. The extra 1 admits the magnitude of the smallest int64.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return bad("value out of range");
    }
    prev = c;
    any = true;
  }
  if (!any || prev == '_') return bad("parse error");
  auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  if (!neg && v > max) return bad("value out of range");
  // The magnitude 2^63 doesn't fit in an int64, so it is mapped to the minimum directly instead of
  // being cast and negated.
  if (neg)
    return v == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// A failed conversion returns before the assignment, leaving the earlier value in place.
std::string FlagSet::set(Flag& f, const std::string& value) {
  switch (f.type) {
    case Type::String:
      *f.s = value;
      return {};
    case Type::Int: {
      std::string why;
      auto v = parseInt(value, &why);
      if (!v) return fmt::format("invalid value {} for flag -{}: {}", quote(value), f.name, why);
      *f.i = *v;
      return {};
    }
    case Type::Bool: {
      auto v = parseBool(value);
      if (!v)
        return fmt::format("invalid boolean value {} for -{}: parse error", quote(value), f.name);
      *f.b = *v;
      return {};
    }
  }
  return {};
}

// Values are written as the scan proceeds: a repeated flag keeps its last value, and flags before
// an error stay set. On Help or Error, rest is empty.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto error = [&](std::string msg) {
    r.outcome = Outcome::Error;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a single "-" counts as a non-flag and stays in rest, whereas "--" is
    // consumed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + s);
    }
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=", so "-a=b=c" gives "b=c". "-a=" supplies an empty value, which
    // differs from none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::Help;
        return r;
      }
      return error("flag provided but not defined: -" + name);
    }
    // A boolean never consumes the next argument: "-v false" sets true and ends the scan at
    // "false".
    if (f->type == Type::Bool) {
      if (std::string e = set(*f, value.value_or("true")); !e.empty()) return error(e);
    } else {
      if (!value) {
        if (i >= args.size()) return error("flag needs an argument: -" + name);
        // Taken whatever it looks like, so "-n -5" yields -5.
        value = args[i++];
      }
      if (std::string e = set(*f, *value); !e.empty()) return error(e);
    }
    given_.insert(name);
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->type == Type::String) line += " string";
    if (f->type == Type::Int) line += " int";
    // One-letter boolean flags keep their help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f->usage;
    // Indents continuation lines. The replacement is six characters long, and skipping all of them
    // keeps the search from finding the newline it just inserted.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    // Defaults equal to the type's zero value are left out of the text.
    bool zero = (f->type == Type::String && f->defText.empty()) ||
                (f->type == Type::Int && f->defText == "0") ||
                (f->type == Type::Bool && f->defText == "false");
    if (!zero) {
      line += f->type == Type::String ? fmt::format(" (default {})", quote(f->defText))
                                      : fmt::format(" (default {})", f->defText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace wendlo
