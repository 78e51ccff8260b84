// Command-line flags.
//
// A FlagSet holds text, switch and integer flags bound to the caller's
// variables and parses an argument list:
//
//   -name value  -name=value  --name value  --name=value   text and integer
//   -name  -name=false                                     switch
//
// A switch takes only a joined value (1 0 t f T F true false TRUE FALSE True
// False), never the next argument. Integers take an optional sign and are
// decimal, hexadecimal after 0x, octal after 0o or a leading 0, binary after
// 0b, and must fit 64 bits. A flag given twice keeps the last value. Parsing
// stops at the first argument that is not a flag (a lone "-" is not one) or
// right after "--", which is dropped; the rest are the positional arguments.
// -h and -help (also with two dashes) ask for help unless defined.
//
// On an error Parse writes one message line and then the usage listing to
// the output writer; on a help request, the usage listing alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/io.h"

namespace base {

class FlagSet {
 public:
  // `name` names the program in the usage listing.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag bound to `*target`, which is set to `def` now. A back-quoted
  // word in `help` names the flag's value in the usage listing. Names are
  // unique; the target must outlive the FlagSet's use.
  void Text(std::string* target, std::string_view name, std::string def, std::string_view help);
  void Switch(bool* target, std::string_view name, bool def, std::string_view help);
  void Int(int64_t* target, std::string_view name, int64_t def, std::string_view help);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome;
    std::vector<std::string> args;  // the positional arguments, when kOk
  };

  // Parses `args` (without the program name) into the bound variables.
  Parsed Parse(const std::vector<std::string>& args, Writer& out);

  // "Usage of <name>:\n" and two lines per flag in alphabetical order:
  // "  -name value\n    \thelp (default 5)\n".
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, bool*, int64_t*> target;
    std::string help;
    std::string def;  // " (default ...)" in the usage listing, or empty
  };

  void Define(Flag flag);
  const Flag* Find(std::string_view name) const;
  Outcome Fail(Writer& out, const std::string& message) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace base
