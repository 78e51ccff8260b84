// The manifests: pure text.
#include "base/json.h"
#include "base/log.h"
#include "install/install.h"

namespace install {
namespace {

const char kDescription[] =
    "Veltrane helper: relays end-to-end encrypted credentials from the Sorvani Android app";

// The two manifest kinds.
struct Kind {
  const char* name;
  const char* allow_key;  // the allow-list member
  const char* allowed;    // its one element
};

const Kind kKinds[] = {
    {"chrome", "allowed_origins", kChromeOrigin},
    {"firefox", "allowed_extensions", kFirefoxExtension},
};

// One "  "key": "value"" member line of the manifest.
void AppendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += "  ";
  base::AppendJsonString(out, key, true);
  out += ": ";
  base::AppendJsonString(out, value, true);
  out += last ? "\n" : ",\n";
}

}  // namespace

base::Result<std::string> Manifest(std::string_view browser, std::string_view program) {
  const Kind* k = nullptr;
  for (const Kind& candidate : kKinds) {
    if (browser == candidate.name) k = &candidate;
  }
  if (k == nullptr) return base::Error("unknown browser " + base::Quote(browser));

  // The members in the byte order of their keys: the allow-list member
  // ("allowed_...") sorts first.
  std::string out = "{\n  ";
  base::AppendJsonString(out, k->allow_key, true);
  out += ": [\n    ";
  base::AppendJsonString(out, k->allowed, true);
  out += "\n  ],\n";
  AppendMember(out, "description", kDescription, false);
  AppendMember(out, "name", kHostName, false);
  AppendMember(out, "path", program, false);
  AppendMember(out, "type", "stdio", true);
  out += "}\n";
  return out;
}

}  // namespace install
