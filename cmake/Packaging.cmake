# Installs the manual page and the shell completions beside the binary, and describes the
# Debian package that `cpack -G DEB` makes from that install tree.
# Every installed file has one source under doc/ or completions/; nothing is generated but the
# compressed manual page.
include(GNUInstallDirs)

# Manual page: installed compressed, as distributions keep them (man reads both forms). gzip -n
# leaves out the name and time stamp, so the same page always gives the same bytes.
find_program(MORDAVINE_GZIP gzip REQUIRED)
set(MORDAVINE_MAN_SOURCE ${CMAKE_SOURCE_DIR}/doc/mordavine.1)
set(MORDAVINE_MAN_COPY ${CMAKE_BINARY_DIR}/doc/mordavine.1)
add_custom_command(
    OUTPUT ${MORDAVINE_MAN_COPY}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${MORDAVINE_MAN_SOURCE} ${MORDAVINE_MAN_COPY}
    COMMAND ${MORDAVINE_GZIP} -9 -n -f ${MORDAVINE_MAN_COPY}
    DEPENDS ${MORDAVINE_MAN_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
add_custom_target(mordavine_man_page ALL DEPENDS ${MORDAVINE_MAN_COPY}.gz)
install(FILES ${MORDAVINE_MAN_COPY}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Completions, where each shell looks for completions that packages install.
install(FILES ${CMAKE_SOURCE_DIR}/completions/mordavine.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME mordavine)
install(FILES ${CMAKE_SOURCE_DIR}/completions/_mordavine
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/completions/mordavine.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# Debian package. The dependencies on shared libraries are computed by dpkg-shlibdeps from
# the binary itself, so they follow whatever the build links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mordavine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mordavine developers")
set(CPACK_PACKAGE_CONTACT "mordavine developers <mordavine@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Finds newest/oldest/smallest/largest files in a directory structure")
# The long description, wrapped as Debian's control files want it; CPack indents each line.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "mordavine walks one or more directory trees once, reading only file"
    "metadata, and prints the newest, oldest, largest or smallest files in them."
    "It does the work of find | sort | tail pipelines in one pass, keeps only"
    "the best few candidates in memory, and prints ISO times and safe paths for"
    "people, or JSON and NUL-terminated paths for scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
