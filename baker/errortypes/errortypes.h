// Error values shared by the bake packages. Compare with errors::Is; wrap with %w.
#pragma once

#include "platform/errors/error.h"

namespace errortypes {

// "unsupported output format": an unknown log format of the bake setup.
const errors::Error& ErrUnsupportedOutputFormat();

// "given file path is a directory": a file was expected (file::Exists).
const errors::Error& ErrFileIsDirectory();

}  // namespace errortypes
