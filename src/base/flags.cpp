/*
 * Binds command-line flags to the caller's variables and fills them from an argument list. The
 * defining calls store the default in the target and pass a record to Define; Parse then walks the
 * arguments from left to right, looks up names with Find and writes through the pointer in the
 * record's variant, whose type decides how the value is read. Flags must therefore be defined
 * before Parse runs. An error ends the walk through Fail, but targets set by earlier arguments
 * keep their new values.
 */
#include "base/flags.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "base/ascii.h"
#include "base/log.h"

namespace base {
namespace {

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// The accepted switch values; nullptr for "parse error".
const char* ParseSwitch(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      out = true;
      return nullptr;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      out = false;
      return nullptr;
    }
  }
  return kParseError;
}

// A signed 64-bit integer with an optional sign and a base prefix (0x, 0o,
// 0b, or a leading 0 for octal). Returns nullptr or the reason for refusal:
// a digit run that overflows 64 bits is out of range even when a bad
// character follows it; a bad character ahead of that is a parse error.
const char* ParseInteger(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix letter counts only with something after it: 0x1F leaves 1F in base 16 and 017
    // leaves 17 in base 8, while a bare 0x stays in base 8, where x is refused as a digit. Setting
    // bit 0x20 folds upper case to lower.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (IsAsciiDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    // Checked before multiplying, because unsigned overflow would wrap unnoticed: n * base + d
    // fits exactly when n is at most (max - d) / base.
    if (n > (max - d) / base) return kRangeError;
    n = n * base + d;
  }
  // The negative side reaches one further, to 2^63; subtracting in unsigned arithmetic keeps that
  // case free of signed overflow. `out` is written only after this check, so a refused value
  // leaves the target as it was.
  if (n > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return kRangeError;
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return nullptr;
}

// The back-quoted word of a help text names the value; the text is shown
// without the back-quotes.
std::pair<std::string, std::string> ValueName(const std::string& help) {
  size_t open = help.find('`');
  if (open == std::string::npos) return {"", help};
  size_t close = help.find('`', open + 1);
  if (close == std::string::npos) return {"", help};
  std::string name = help.substr(open + 1, close - open - 1);
  // "listen on `port` only" gives the name "port" and the text "listen on port only".
  return {name, help.substr(0, open) + name + help.substr(close + 1)};
}

}  // namespace

void FlagSet::Text(std::string* target, std::string_view name, std::string def,
                   std::string_view help) {
  // Must come before the move below, which leaves `def` with unspecified contents.
  std::string shown = def.empty() ? "" : Quote(def);
  *target = std::move(def);
  Define({std::string(name), target, std::string(help), std::move(shown)});
}

void FlagSet::Switch(bool* target, std::string_view name, bool def, std::string_view help) {
  *target = def;
  Define({std::string(name), target, std::string(help), def ? "true" : ""});
}

void FlagSet::Int(int64_t* target, std::string_view name, int64_t def, std::string_view help) {
  *target = def;
  // A default of 0 is stored as empty text, so Usage prints no default for it.
  Define({std::string(name), target, std::string(help), def ? std::to_string(def) : ""});
}

void FlagSet::Define(Flag flag) {
  assert(Find(flag.name) == nullptr && "flag defined twice");
  flags_.push_back(std::move(flag));
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    // Points into flags_, so it is valid only until the next Define, which may reallocate the
    // vector.
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Fail(Writer& out, const std::string& message) const {
  (void)out.Write(message + "\n" + Usage());
  return Outcome::kError;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args, Writer& out) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Fail(out, "bad flag syntax: " + arg), {}};
    }
    ++i;

    std::string_view value;
    // Only the first '=' splits: -name=a=b has the value "a=b", and -name= has an empty value,
    // which still counts as given.
    size_t eq = name.find('=');
    bool has_value = eq != std::string_view::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        (void)out.Write(Usage());
        return {Outcome::kHelp, {}};
      }
      return {Fail(out, "flag provided but not defined: -" + std::string(name)), {}};
    }

    if (bool* const* on = std::get_if<bool*>(&flag->target)) {
      if (!has_value) {
        **on = true;
      } else if (const char* why = ParseSwitch(value, **on)) {
        return {Fail(out, "invalid boolean value " + Quote(value) + " for -" + flag->name + ": " + why),
                {}};
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return {Fail(out, "flag needs an argument: -" + flag->name), {}};
      // The next argument is taken whatever it looks like, so -name -5 reads -5 as the value. The
      // view stays valid because `args` outlives the loop.
      value = args[i++];
    }
    if (std::string* const* text = std::get_if<std::string*>(&flag->target)) {
      **text = std::string(value);
    } else if (const char* why = ParseInteger(value, *std::get<int64_t*>(flag->target))) {
      return {Fail(out, "invalid value " + Quote(value) + " for flag -" + flag->name + ": " + why),
              {}};
    }
  }
  return {Outcome::kOk, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so flags_ itself keeps its order of definition.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    auto [value_name, help] = ValueName(f->help);
    if (value_name.empty()) {
      if (std::holds_alternative<int64_t*>(f->target)) value_name = "int";
      if (std::holds_alternative<std::string*>(f->target)) value_name = "string";
    }
    out += "  -" + f->name;
    if (!value_name.empty()) out += " " + value_name;
    out += "\n    \t";
    for (char c : help) {
      out += c;
      // Indents each further line of a help text to line up with the first.
      if (c == '\n') out += "    \t";
    }
    if (!f->def.empty()) out += " (default " + f->def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace base
