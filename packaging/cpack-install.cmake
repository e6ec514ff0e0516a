# Run by cpack alone (CPACK_INSTALL_SCRIPTS), into the tree it packages:
# what lintian is told to accept is the package's own business, and
# cmake --install leaves it out.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(INSTALL ${CPACK_CHARCOUNT_LINTIAN_OVERRIDES}
    DESTINATION ${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides
    RENAME charcount)
endif()
