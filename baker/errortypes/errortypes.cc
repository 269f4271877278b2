#include "baker/errortypes/errortypes.h"

namespace errortypes {

const errors::Error& ErrUnsupportedOutputFormat() {
  static const errors::Error err = errors::New("unsupported output format");
  return err;
}

const errors::Error& ErrFileIsDirectory() {
  static const errors::Error err = errors::New("given file path is a directory");
  return err;
}

}  // namespace errortypes
