// The hivex functions the plug-in calls, each forwarding to libhivex.so.0 opened
// on the first call (see platform/dynlib/dynlib.h).
#include <hivex.h>

#include "platform/dynlib/dynlib.h"

KR_DYNLIB_LIBRARY(hivexLib, "libhivex.so.0", "libhivex0")

#define KR_HIVEX(ret, name, params, args) KR_DYNLIB_FORWARD(hivexLib(), ret, name, params, args)

KR_HIVEX(hive_h*, hivex_open, (const char* file, int flags), (file, flags))
KR_HIVEX(int, hivex_close, (hive_h * h), (h))
KR_HIVEX(int, hivex_commit, (hive_h * h, const char* file, int flags), (h, file, flags))
KR_HIVEX(hive_node_h, hivex_root, (hive_h * h), (h))
KR_HIVEX(hive_node_h, hivex_node_get_child, (hive_h * h, hive_node_h node, const char* name), (h, node, name))
KR_HIVEX(hive_node_h, hivex_node_add_child, (hive_h * h, hive_node_h parent, const char* name), (h, parent, name))
KR_HIVEX(int, hivex_node_set_values,
         (hive_h * h, hive_node_h node, size_t n, const hive_set_value* values, int flags),
         (h, node, n, values, flags))
