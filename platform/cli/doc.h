// Markdown reference pages for a command tree, one page per documented command.
//
//   cli::GenMarkdownTree(*root, "docs");   // docs/tool.md, docs/tool_build.md, ...
//
// A command is documented when it is available (not hidden, not deprecated,
// runnable or with available children) and not a help topic; the tree's root is
// always documented. File names and links are the command path with blanks
// replaced by "_" plus ".md". Each page replaces its file whole (a new file
// renamed into place), so a symbolic link of that name is replaced, never
// written through.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "platform/errors/error.h"

namespace cli {

class Command;

// Turns a generated link target ("tool_build.md") into the one written.
using LinkHandler = std::function<std::string(const std::string&)>;
// Text written at the top of a file, given the file's path.
using FilePrepender = std::function<std::string(const std::string&)>;

errors::Error GenMarkdown(Command& cmd, std::ostream& out);
errors::Error GenMarkdownCustom(Command& cmd, std::ostream& out, const LinkHandler& linkHandler);
errors::Error GenMarkdownTree(Command& cmd, const std::string& dir);
errors::Error GenMarkdownTreeCustom(Command& cmd, const std::string& dir, const FilePrepender& filePrepender,
                                    const LinkHandler& linkHandler);

}  // namespace cli
