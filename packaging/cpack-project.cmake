# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE).
# Without a dpkg-shlibdeps that runs, cpack -G DEB only says so and makes a
# package that does not depend on the C library it needs.
cmake_policy(SET CMP0109 NEW) # a program is what may be run
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(CHARCOUNT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  set(runs 1)
  if(CHARCOUNT_DPKG_SHLIBDEPS)
    execute_process(COMMAND ${CHARCOUNT_DPKG_SHLIBDEPS} --version
      RESULT_VARIABLE runs OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT runs EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps, which finds what the package depends on, is missing: "
      "apt-get install dpkg-dev file")
  endif()
endif()
