// daxctl: the baker's own command tree, outside the plug-in.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "baker/cmd/cmd.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto root = cmd::New();
  root->SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  auto res = root->ExecuteC();
  if (res.err) {
    // Once the bake setup knows the log level, the tree leaves reporting to us.
    bool silenced = root->SilenceErrors || (res.cmd != nullptr && res.cmd->SilenceErrors);
    if (silenced) std::cerr << "Error: " << res.err.Message() << std::endl;
    return 1;
  }
  return 0;
}
