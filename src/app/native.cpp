/*
 * Runs one browser session over standard input and output. RunNative turns away a terminal, opens
 * the log, records who started it and hands the channel to host::Run, whose status decides the
 * exit code. Standard output belongs to the session, so diagnostics go to standard error and the
 * log file.
 */
#include "app/native.h"

#include "app/entry.h"
#include "app/logfile.h"
#include "base/log.h"
#include "host/host.h"
#include "host/messages.h"
#include "lanip/lanip.h"
#include "platform/platform.h"

namespace app {

std::string DescribeCaller(const std::vector<std::string>& args) {
  // Tested before the count, because Chrome can pass a second argument and would otherwise be
  // taken for Firefox, which passes its manifest's path first and the extension id second.
  if (!args.empty() && args[0].starts_with("chrome-extension://")) return "chrome " + args[0];
  if (args.size() >= 2) return "firefox " + args[1];
  if (args.size() == 1) return "unknown " + args[0];
  return "unknown (no arguments)";
}

int RunNative(const std::vector<std::string>& args) {
  if (platform::StdinIsTerminal()) {
    (void)platform::Stderr().Write(std::string("veltrane-host ") + kVersion +
                                   " is started by the browser, not by hand.\n"
                                   "Run with -relay-addr 0.0.0.0:8080 for the standalone relay, "
                                   "or -h for help.\n");
    return 2;
  }

  // The log lives until the process ends: tasks the session leaves behind
  // may still write to it after Run returns.
  static Log log = OpenLog(platform::Stderr());
  const base::Logger logger =
      base::Logger(*log.writer, platform::ToLocalTime).With({{"pid", platform::ProcessId()}});
  // The callback holds its own copy of the logger, as the static writer outlives this function. It
  // only formats the line: logging from here would re-enter the writer during its own Write.
  log.writer->SetWarning([logger](const base::Error& err) {
    return logger.Line(base::Level::kWarn, "log rotation failed", {{"err", err}});
  });
  const std::string caller = DescribeCaller(args);
  logger.Info("start", {{"version", kVersion},
                        {"protocol", host::kProtocolVersion},
                        {"os", platform::BuildPlatform()},
                        {"caller", caller},
                        {"log", log.path}});

  platform::GrowStdoutPipe();
  base::Status ended = host::Run(platform::Stdin(), platform::Stdout(), logger, kVersion,
                                 "0.0.0.0:0", lanip::IPv4s);
  logger.Flush();
  if (!ended.ok()) {
    logger.Error("exit", {{"err", ended.error()}});
    return 1;
  }
  logger.Info("exit");
  return 0;
}

}  // namespace app
