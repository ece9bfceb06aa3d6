# What an install adds beyond the targets' own rules: the pkg-config file,
# the CMake package configuration, the man page; and the Debian package
# built from the install with `cpack -G DEB`.
include(CMakePackageConfigHelpers)

# --- pkg-config ----------------------------------------------------------
set(HKICONV_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH HKICONV_PC_TO_PREFIX "/prefix/${HKICONV_PKGCONFIG_DIR}" "/prefix")
configure_file("${CMAKE_CURRENT_LIST_DIR}/hkiconv.pc.in"
               "${CMAKE_BINARY_DIR}/packaging/hkiconv.pc" @ONLY)

# --- find_package(hkiconv) -------------------------------------------------
set(HKICONV_CMAKE_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/hkiconv")
file(RELATIVE_PATH HKICONV_CONFIG_TO_PREFIX "/prefix/${HKICONV_CMAKE_CONFIG_DIR}" "/prefix")
configure_file("${CMAKE_CURRENT_LIST_DIR}/hkiconvConfig.cmake.in"
               "${CMAKE_BINARY_DIR}/packaging/hkiconvConfig.cmake" @ONLY)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/packaging/hkiconvConfigVersion.cmake"
                                 VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)

# Both describe the host library; without it there is nothing to describe.
if(TARGET hkiconv)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/hkiconv.pc" DESTINATION "${HKICONV_PKGCONFIG_DIR}")
  install(FILES "${CMAKE_BINARY_DIR}/packaging/hkiconvConfig.cmake"
                "${CMAKE_BINARY_DIR}/packaging/hkiconvConfigVersion.cmake"
          DESTINATION "${HKICONV_CMAKE_CONFIG_DIR}")
endif()

# --- The man page of the command -----------------------------------------
if(TARGET hkiconv_cli)
  install(FILES "${CMAKE_SOURCE_DIR}/docs/hkiconv.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# --- The Debian package --------------------------------------------------
set(CPACK_PACKAGE_NAME "hkiconv")
set(CPACK_PACKAGE_VENDOR "hkiconv")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "BIG5-HKSCS-2008 to UTF-8 converter: module, library, command, iconv and Python adapters")
set(CPACK_PACKAGE_DESCRIPTION
    "A loadable code-conversion module from BIG5-HKSCS (2008 edition) to UTF-8,
the host library libhkiconv and the hkiconv command, a conversion step for the
C library's iconv (used with GCONV_PATH=/usr/lib/hkiconv/gconv) and the Python
codec big5-hkscs-2008.")
set(CPACK_PACKAGE_CONTACT "hkiconv maintainers <hkiconv@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "text")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Runs ldconfig on install and removal through the library's shlibs entry.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
find_program(HKICONV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HKICONV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6, libgcc-s1")
endif()
# Only what a plain install has; the optional copy of the plug-in in the
# system's own directory stays out of the package.
get_cmake_property(HKICONV_ALL_COMPONENTS COMPONENTS)
list(REMOVE_ITEM HKICONV_ALL_COMPONENTS system-translit)
set(CPACK_COMPONENTS_ALL ${HKICONV_ALL_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
