# Writes the build stamp header: version, source revision (with "-dirty" when the
# work tree has changes) and build date. Runs at every build; the header is only
# rewritten when its content changes, so nothing recompiles needlessly.
execute_process(COMMAND git -C ${SRC} rev-parse --short HEAD
  OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR sha STREQUAL "")
  set(sha "unknown")
else()
  execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT dirty STREQUAL "")
    set(sha "${sha}-dirty")
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(content "// Generated at build time.\n#pragma once\n#define KR_STAMP_VERSION \"${VERSION}\"\n#define KR_STAMP_SHA \"${sha}\"\n#define KR_STAMP_DATE \"${date}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
