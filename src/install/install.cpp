#include "install/install.h"

#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace install {
namespace {

const char kHostName[] = "com.sorvani.veltrane";
const char kDescription[] =
    "Veltrane helper: relays end-to-end encrypted credentials from the Sorvani Android app";
const char kChromeOrigin[] = "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/";
const char kFirefoxExtension[] = "veltrane@halvek";

struct Browser {
  const char* name;
  const char* allow_key;  // the allow-list member
  const char* allowed;    // its one element
  const char* manifest_file;
  const char* registry;
};

const Browser kBrowsers[] = {
    {"chrome", "allowed_origins", kChromeOrigin, "chrome-host-manifest.json",
     "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane"},
    {"firefox", "allowed_extensions", kFirefoxExtension, "firefox-host-manifest.json",
     "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane"},
};

// One "  "key": "value"" member line of the manifest.
void AppendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += "  ";
  base::AppendJsonString(out, key, true);
  out += ": ";
  base::AppendJsonString(out, value, true);
  out += last ? "\n" : ",\n";
}

std::string_view TrimSpace(std::string_view s) {
  const char* space = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

}  // namespace

base::Result<std::string> Manifest(std::string_view browser, std::string_view program) {
  const Browser* b = nullptr;
  for (const Browser& candidate : kBrowsers) {
    if (browser == candidate.name) b = &candidate;
  }
  if (b == nullptr) return base::Error("unknown browser " + base::Quote(browser));

  // The members in the byte order of their keys: the allow-list member
  // ("allowed_...") sorts first.
  std::string out = "{\n  ";
  base::AppendJsonString(out, b->allow_key, true);
  out += ": [\n    ";
  base::AppendJsonString(out, b->allowed, true);
  out += "\n  ],\n";
  AppendMember(out, "description", kDescription, false);
  AppendMember(out, "name", kHostName, false);
  AppendMember(out, "path", program, false);
  AppendMember(out, "type", "stdio", true);
  out += "}\n";
  return out;
}

base::Result<std::vector<Target>> Targets(const std::string& program) {
  return Targets(program, BuildPathStyle());
}

base::Result<std::vector<Target>> Targets(const std::string& program, PathStyle style) {
  if (!IsAbsolute(program, style)) {
    return base::Error("binary path must be absolute: " + program);
  }
  std::vector<Target> targets;
  std::string dir = DirName(program, style);
  for (const Browser& b : kBrowsers) {
    base::Result<std::string> body = Manifest(b.name, program);
    if (!body.ok()) return body.error();
    targets.push_back(
        Target{b.name, JoinPath(dir, b.manifest_file, style), std::move(*body), b.registry});
  }
  return targets;
}

base::Status Register(const std::string& program, base::Writer& progress) {
  base::Result<std::vector<Target>> targets = Targets(program);
  if (!targets.ok()) return targets.error();
  for (const Target& t : *targets) {
    if (base::Status s = platform::MakeDirs(DirName(t.path), 0755); !s.ok()) return s;
    if (base::Status s = platform::WriteFile(t.path, t.body, 0644); !s.ok()) return s;
    (void)progress.Write("wrote    " + t.path + " (" + t.browser + ")\n");
    if (t.registry.empty()) continue;

    base::Result<platform::ChildResult> reg = platform::RunChild(
        "reg", {"add", t.registry, "/ve", "/t", "REG_SZ", "/d", t.path, "/f"},
        platform::ChildOutput::kCollect);
    std::string context = "reg add " + t.registry;
    if (!reg.ok()) return base::Error::Wrap(context + ": " + reg.error().text() + ": ", reg.error());
    if (reg->exit_code != 0) {
      return base::Error(context + ": exit status " + std::to_string(reg->exit_code) + ": " +
                         std::string(TrimSpace(reg->output)));
    }
    (void)progress.Write("registry " + t.registry + " = " + t.path + "\n");
  }
  return base::Ok();
}

base::Status Unregister(const std::string& program, base::Writer& progress) {
  base::Result<std::vector<Target>> targets = Targets(program);
  if (!targets.ok()) return targets.error();
  for (const Target& t : *targets) {
    base::Status removed = platform::RemoveFile(t.path);
    if (!removed.ok() && !removed.error().Is(platform::NotExist())) return removed;
    (void)progress.Write("removed  " + t.path + " (" + t.browser + ")\n");
    if (t.registry.empty()) continue;

    base::Result<platform::ChildResult> reg = platform::RunChild(
        "reg", {"delete", t.registry, "/f"}, platform::ChildOutput::kDiscard);
    if (reg.ok() && reg->exit_code == 0) {
      (void)progress.Write("removed  registry " + t.registry + "\n");
    }
  }
  return base::Ok();
}

}  // namespace install
