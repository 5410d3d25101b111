#pragma once

namespace ost {

// The whole program: start-up, then the window's event loop until the window closes.
// Returns the process exit code.
int run(int argc, char** argv);

}  // namespace ost
