// The doctor mode: examines this machine for the current user, changes
// nothing, opens no listener, and prints why the extension cannot reach this
// program (or the phone its relay) and how to fix it.
#pragma once

namespace app {

// Prints the report on standard output, as text or as one JSON document.
// Returns 1 when a finding is FAIL, else 0.
int RunDoctor(bool json);

}  // namespace app
