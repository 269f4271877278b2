// simdjson's constant tables under the library's own symbol names (generated,
// see CMakeLists.txt). This file must not include simdjson.h: the tables are
// defined here as bytes, not with the header's types.
#include "platform/dynlib/simdjson/tables.inc"
