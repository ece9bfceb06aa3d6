# What an install adds beyond the targets' own rules: the pkg-config file,
# the CMake package configuration and the man page. Their paths are those of
# the prefix given at install time (`cmake --install --prefix` may differ
# from CMAKE_INSTALL_PREFIX), so they are written when installing, by
# cmake/ConfigureInstalled.cmake. The Debian packages are built from
# debian/ with dpkg-buildpackage.
include(CMakePackageConfigHelpers)

set(HKICONV_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(HKICONV_CMAKE_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/hkiconv")
set(HKICONV_INSTALLED_DIR "${CMAKE_BINARY_DIR}/packaging/installed")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/packaging/hkiconvConfigVersion.cmake"
                                 VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
if(HKICONV_SYSTEM_ICONV)
  set(HKICONV_INSTALLED_GCONV_DIR "${HKICONV_SYSTEM_GCONV_DIR}")
else()
  set(HKICONV_INSTALLED_GCONV_DIR "${HKICONV_MODULE_SUBDIR}/gconv")
endif()

# Everything the script needs from this configuration; CMAKE_INSTALL_PREFIX
# and DESTDIR are the install's own.
set(HKICONV_CONFIGURE_INSTALLED_CODE "
set(HKICONV_TEMPLATE_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
set(HKICONV_MAN_TEMPLATE \"${CMAKE_SOURCE_DIR}/docs/hkiconv.1\")
set(HKICONV_OUTPUT_DIR \"${HKICONV_INSTALLED_DIR}\")
set(HKICONV_VERSION \"${PROJECT_VERSION}\")
set(HKICONV_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(HKICONV_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(HKICONV_MODULEDIR \"${HKICONV_MODULE_SUBDIR}\")
set(HKICONV_GCONVDIR \"${HKICONV_INSTALLED_GCONV_DIR}\")
set(HKICONV_SYSTEM_ICONV \"${HKICONV_SYSTEM_ICONV}\")
set(HKICONV_CONFIGDIR \"${HKICONV_CMAKE_CONFIG_DIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/ConfigureInstalled.cmake\")
")

# Both describe the host library; without it there is nothing to describe.
if(TARGET hkiconv)
  install(CODE "${HKICONV_CONFIGURE_INSTALLED_CODE}")
  install(FILES "${HKICONV_INSTALLED_DIR}/hkiconv.pc" DESTINATION "${HKICONV_PKGCONFIG_DIR}")
  install(FILES "${HKICONV_INSTALLED_DIR}/hkiconvConfig.cmake"
                "${CMAKE_BINARY_DIR}/packaging/hkiconvConfigVersion.cmake"
          DESTINATION "${HKICONV_CMAKE_CONFIG_DIR}")
endif()

# --- The man page of the command -----------------------------------------
if(TARGET hkiconv_cli)
  if(NOT TARGET hkiconv)
    install(CODE "${HKICONV_CONFIGURE_INSTALLED_CODE}")
  endif()
  install(FILES "${HKICONV_INSTALLED_DIR}/hkiconv.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
