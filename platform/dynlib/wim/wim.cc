// The wimlib functions the plug-in calls, each forwarding to libwim.so.15 opened
// on the first call (see platform/dynlib/dynlib.h).
#include <wimlib.h>

#include "platform/dynlib/dynlib.h"

KR_DYNLIB_LIBRARY(wimLib, "libwim.so.15", "libwim15")

#define KR_WIM(ret, name, params, args) KR_DYNLIB_FORWARD(wimLib(), ret, name, params, args)

KR_WIM(int, wimlib_open_wim, (const wimlib_tchar* file, int flags, WIMStruct** wim), (file, flags, wim))
KR_WIM(void, wimlib_free, (WIMStruct * wim), (wim))
KR_WIM(int, wimlib_get_wim_info, (WIMStruct * wim, struct wimlib_wim_info* info), (wim, info))
KR_WIM(int, wimlib_extract_image, (WIMStruct * wim, int image, const wimlib_tchar* target, int flags),
       (wim, image, target, flags))
KR_WIM(int, wimlib_update_image,
       (WIMStruct * wim, int image, const struct wimlib_update_command* cmds, size_t n, int flags),
       (wim, image, cmds, n, flags))
KR_WIM(const wimlib_tchar*, wimlib_get_error_string, (enum wimlib_error_code code), (code))
