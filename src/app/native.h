// The native-messaging mode: what runs when a browser starts the program as
// the host of its extension, with standard input and output as the channel.
#pragma once

#include <string>
#include <vector>

namespace app {

// Refuses a start from a console (standard input a character device: 2),
// opens the log, logs "start", runs the session on standard input and output
// and logs "exit". Returns 0 when the browser closed standard input, 1 when
// the session ended otherwise, 2 when refused. `args` are the browser's.
int RunNative(const std::vector<std::string>& args);

// Who started the program, from the browser's arguments: "chrome <origin>",
// "firefox <extension id>", "unknown <arg>" or "unknown (no arguments)".
std::string DescribeCaller(const std::vector<std::string>& args);

}  // namespace app
