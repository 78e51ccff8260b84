/*
 * Prepares the standard streams before any mode uses them, then exits with the code from
 * app::Main.
 */
#include "app/entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::PrepareStdio();
  platform::Exit(app::Main(platform::Args(argc, argv)));
}
