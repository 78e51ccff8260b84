// Writes the host manifest of one browser kind for a program path:
//
//   write_manifest chrome|firefox <program path> <file>
//
// The Debian package's system-wide manifests are made with it, so that they
// are byte for byte those that -install writes.
#include <string>
#include <vector>

#include "install/install.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::Args(argc, argv);
  if (args.size() != 3) {
    (void)platform::Stderr().Write("usage: write_manifest chrome|firefox <program path> <file>\n");
    return 2;
  }
  base::Result<std::string> body = install::Manifest(args[0], args[1]);
  base::Status written = body.ok() ? platform::WriteFile(args[2], *body, 0644) : body.error();
  if (!written.ok()) {
    (void)platform::Stderr().Write("write_manifest: " + written.error().text() + "\n");
    return 1;
  }
  return 0;
}
