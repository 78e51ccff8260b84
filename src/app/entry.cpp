/*
 * Turns the command line into one mode and its exit code. Main registers the flags, parses them
 * and then tests them in a fixed order, so the first mode that matches runs and later mode flags
 * are ignored. Registration and firewall priming report failure through Fail, the relay through a
 * logger of its own. With no mode selected, control goes to RunNative, which is how a browser
 * starts the program.
 */
#include "app/entry.h"

#include <string>

#include "app/doctor_mode.h"
#include "app/native.h"
#include "app/prime.h"
#include "app/relay_mode.h"
#include "base/flags.h"
#include "base/log.h"
#include "install/install.h"
#include "platform/platform.h"

namespace app {
namespace {

// The one-shot modes' failure line.
int Fail(const base::Error& err) {
  (void)platform::Stderr().Write("veltrane-host: " + err.text() + "\n");
  return 1;
}

// Registers the program with the browsers, or removes that registration.
int RunRegistration(bool remove) {
  base::Result<std::string> self = platform::SelfPath();
  if (!self.ok()) return Fail(self.error());
  base::Status done = remove ? install::Unregister(*self, platform::Stdout())
                             : install::Register(*self, platform::Stdout());
  return done.ok() ? 0 : Fail(done.error());
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  std::string relay_addr;
  bool version, install, uninstall, prime_firewall, doctor, json;
  int64_t prime_seconds;
  base::FlagSet flags("veltrane-host");
  flags.Text(&relay_addr, "relay-addr", "",
             "serve the legacy server.js relay protocol on `addr` (e.g. 0.0.0.0:8080) for both "
             "roles; development and parity testing only");
  flags.Switch(&version, "version", false, "print the version to stderr and exit");
  flags.Switch(&install, "install", false,
               "register this binary with Chrome and Firefox for the current user");
  flags.Switch(&uninstall, "uninstall", false, "remove what -install registered");
  flags.Switch(&prime_firewall, "prime-firewall", false,
               "bind a LAN listener briefly, then exit, so Windows shows its firewall prompt "
               "during installation instead of during the first pairing");
  flags.Switch(&doctor, "doctor", false,
               "examine this machine for the current user and report why the extension or the "
               "phone cannot reach this program, and how to fix it; changes nothing");
  flags.Switch(&json, "json", false, "with -doctor: print the report as one JSON document");
  flags.Int(&prime_seconds, "prime-seconds", 5, "how long -prime-firewall keeps the listener open");

  // The flags were registered with the addresses of the locals above, so those are read only after
  // this call succeeds. Any other outcome, a request for help included, returns 2.
  base::FlagSet::Parsed parsed = flags.Parse(args, platform::Stderr());
  if (parsed.outcome != base::FlagSet::Outcome::kOk) return 2;

  // Tested before the -json check, so -version with -json prints the version and returns 0, while
  // -json alone is refused with 2.
  if (version) {
    (void)platform::Stderr().Write(std::string("veltrane-host ") + kVersion + "\n");
    return 0;
  }
  if (json && !doctor) {
    (void)platform::Stderr().Write("-json goes with -doctor\n" + flags.Usage());
    return 2;
  }
  if (doctor) return RunDoctor(json);
  // With both flags given -install wins: !install is then false, so `remove` is false and the
  // program is registered.
  if (install || uninstall) return RunRegistration(!install);
  if (prime_firewall) {
    base::Status primed = PrimeFirewall(prime_seconds);
    return primed.ok() ? 0 : Fail(primed.error());
  }
  // An empty address counts as no address, so -relay-addr with an empty value falls through to the
  // native mode.
  if (!relay_addr.empty()) {
    base::Logger logger(platform::Stderr(), platform::ToLocalTime);
    base::Status served = RunRelay(logger, relay_addr);
    logger.Flush();
    if (served.ok()) return 0;
    logger.Error("relay failed", {{"err", served.error()}});
    return 1;
  }
  // No flag selected a mode; the arguments left by the parser are what DescribeCaller uses to name
  // the browser.
  return RunNative(parsed.args);
}

}  // namespace app
