# Run by `cmake --install`: writes the pkg-config file, the package
# configuration and the man page with the paths of the prefix being
# installed to, for the install rules that follow to copy. The directories
# come relative to the prefix (or absolute) from the configuration.
foreach(dir LIBDIR INCLUDEDIR MODULEDIR GCONVDIR CONFIGDIR)
  if(IS_ABSOLUTE "${HKICONV_${dir}}")
    set(HKICONV_FULL_${dir} "${HKICONV_${dir}}")
  else()
    set(HKICONV_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${HKICONV_${dir}}")
  endif()
  cmake_path(NORMAL_PATH HKICONV_FULL_${dir})
  string(REGEX REPLACE "(.)/$" "\\1" HKICONV_FULL_${dir} "${HKICONV_FULL_${dir}}")
  # In the pkg-config file, under ${prefix} where they are under it.
  cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${HKICONV_FULL_${dir}}" NORMALIZE _under)
  if(_under AND NOT IS_ABSOLUTE "${HKICONV_${dir}}")
    set(HKICONV_PC_${dir} "\${prefix}/${HKICONV_${dir}}")
  else()
    set(HKICONV_PC_${dir} "${HKICONV_FULL_${dir}}")
  endif()
endforeach()
set(HKICONV_PREFIX "${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH HKICONV_PREFIX)
string(REGEX REPLACE "(.)/$" "\\1" HKICONV_PREFIX "${HKICONV_PREFIX}")
# From the package configuration's directory back to the prefix, for a
# tree that has been moved.
file(RELATIVE_PATH HKICONV_CONFIG_TO_PREFIX "${HKICONV_FULL_CONFIGDIR}" "${HKICONV_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR MODULEDIR)
  file(RELATIVE_PATH HKICONV_REL_${dir} "${HKICONV_PREFIX}" "${HKICONV_FULL_${dir}}")
endforeach()
# The system's gconv directory stays where it is; a prefix's moves with it.
if(HKICONV_SYSTEM_ICONV)
  set(HKICONV_MOVED_GCONVDIR "${HKICONV_FULL_GCONVDIR}")
else()
  file(RELATIVE_PATH _rel "${HKICONV_PREFIX}" "${HKICONV_FULL_GCONVDIR}")
  set(HKICONV_MOVED_GCONVDIR "\${_hkiconv_prefix}/${_rel}")
endif()

# How the man page tells the system iconv about the step.
if(HKICONV_SYSTEM_ICONV)
  set(HKICONV_MAN_GCONV "registered with the library by
.I gconv\\-modules.d/hkiconv.conf
there and in its cache, so that no environment variable is needed.")
  set(HKICONV_MAN_GCONV_EXAMPLE "")
else()
  set(HKICONV_MAN_GCONV "used with
.BR GCONV_PATH=${HKICONV_FULL_GCONVDIR} .")
  set(HKICONV_MAN_GCONV_EXAMPLE "GCONV_PATH=${HKICONV_FULL_GCONVDIR} ")
endif()

configure_file("${HKICONV_TEMPLATE_DIR}/hkiconv.pc.in" "${HKICONV_OUTPUT_DIR}/hkiconv.pc" @ONLY)
configure_file("${HKICONV_TEMPLATE_DIR}/hkiconvConfig.cmake.in"
               "${HKICONV_OUTPUT_DIR}/hkiconvConfig.cmake" @ONLY)
configure_file("${HKICONV_MAN_TEMPLATE}" "${HKICONV_OUTPUT_DIR}/hkiconv.1" @ONLY)
