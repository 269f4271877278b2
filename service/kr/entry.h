// The program entry of the rudedoziro-devedoz plug-in.
#pragma once

namespace kr {

// Builds the plug-in, registers its default feature flags, adds its commands
// and runs the tree. Returns the process exit status (0 success, 1 failure;
// a lock failure ends the process with 2 before this returns).
int Main(int argc, char** argv);

}  // namespace kr
