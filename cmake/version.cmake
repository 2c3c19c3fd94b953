# The one source of the version netbridge reports and its package carries:
# the project version, followed, when the sources are a git checkout, by
# the checkout's description ("1.0.0+gita00be78", "+gita00be78.dirty" with
# uncommitted changes), in a form Debian accepts as a version.
#
# Included at configure time it sets NETBRIDGE_VERSION. Run as a script at
# build time (cmake -DSOURCE_DIR=... -DBASE_VERSION=... -DOUTPUT_DIR=... -P)
# it writes version.hpp for the program and version.cmake for CPack, each
# only when its text changes, so a new commit is reported without a new
# configure and an unchanged one rebuilds nothing.

function(netbridge_version source_dir base_version out_var)
  set(version "${base_version}")
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only the project's own checkout counts, not a repository that happens
    # to hold an unpacked source tree.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE top_rc ERROR_QUIET)
    if(top_rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" src)
    endif()
    if(top_rc EQUAL 0 AND top STREQUAL src)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" describe --always --dirty
                      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE described_rc ERROR_QUIET)
      if(described_rc EQUAL 0 AND NOT described STREQUAL "")
        string(REGEX REPLACE "[^A-Za-z0-9.]" "." described "${described}")
        set(version "${base_version}+git${described}")
      endif()
    endif()
  endif()
  set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  netbridge_version("${SOURCE_DIR}" "${BASE_VERSION}" version)
  file(CONFIGURE OUTPUT "${OUTPUT_DIR}/version.hpp" CONTENT
       "// Written by cmake/version.cmake at build time.\n#pragma once\n#define NETBRIDGE_VERSION \"${version}\"\n")
  file(CONFIGURE OUTPUT "${OUTPUT_DIR}/version.cmake" CONTENT
       "# Written by cmake/version.cmake at build time; read by CPack.\nset(CPACK_PACKAGE_VERSION \"${version}\")\n")
endif()
