# Conversion modules are found by file name, FROM%TO.so, but GNU make reads
# any target or rule name holding a '%' as a pattern: with the Makefiles
# generator a module linked under its own name is never built, or, worse,
# not relinked when its objects change. So no name that a generator writes
# into a rule holds a '%', whichever generator is used: modules are linked
# under the target's plain name and copied to their FROM%TO.so name after
# each link, and sources under a FROM%TO/ folder are compiled through
# wrappers in the build tree, which keeps the '%' out of the objects' paths.

# The header dependencies that the compiler reports are written into the
# Makefiles as rules of their own, one per header, and a header under a
# FROM%TO/ folder then becomes a pattern as well: removing or renaming one
# stops every later build with "No rule to make target". CMake's own
# dependency scanner writes the headers only as prerequisites.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(CMAKE_DEPENDS_USE_COMPILER FALSE)
  set(CMAKE_C_DEPENDS_USE_COMPILER FALSE)
  set(CMAKE_CXX_DEPENDS_USE_COMPILER FALSE)
endif()

# hkiconv_percent_free_sources(TARGET): replaces each compiled source of
# TARGET whose path holds a '%' by a generated file in the build tree that
# includes it. The included file keeps its own path, so its relative
# includes, __FILE__ and its header dependencies are those of the original.
# Source properties that change how a file is compiled are carried over; set
# them before this call.
function(hkiconv_percent_free_sources target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(base ${target} SOURCE_DIR)
  set(result "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "%" OR src MATCHES "^\\$<" OR NOT src MATCHES "\\.(c|cc|cpp|cxx|S)$")
      list(APPEND result "${src}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${base}" NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${abs}" NORMALIZE inside)
    if(inside)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE rel)
    else()
      cmake_path(GET abs FILENAME rel)
    endif()
    string(REPLACE "%" "_" rel "${rel}")
    set(wrapper "${CMAKE_BINARY_DIR}/percent-free/${target}/${rel}")
    # Written only when its text changes, so that configuring again
    # rebuilds nothing.
    file(CONFIGURE OUTPUT "${wrapper}" CONTENT
         "/* Compiled in place of the file below, whose path holds a '%'. */\n#include \"${abs}\"\n"
         @ONLY)
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
      get_source_file_property(value "${abs}" ${prop})
      if(value)
        set_source_files_properties("${wrapper}" PROPERTIES ${prop} "${value}")
      endif()
    endforeach()
    list(APPEND result "${wrapper}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES "${result}")
endfunction()

# hkiconv_add_module(TARGET FILE FROM%TO [DIRECTORY DIR] [EXPORTS MAP]
#                    [INSTALL] [UNDEFINED_FROM_HOST] SOURCES SRC...)
# Builds a loadable module that is linked as <TARGET>.so in
# <current build dir>/modules and copied to DIR/FROM%TO.so after every link
# (DIR is the build tree's module directory unless given). The target's
# property HKICONV_MODULE_FILE names that copy: what tests, benchmarks and
# hosts in the build tree load.
#   EXPORTS  the version script naming the module's exported entry points;
#            the module is then linked as a shipped one (eager binding,
#            read-only relocations, and no undefined symbols unless the
#            sanitizers' runtime or UNDEFINED_FROM_HOST leaves them to the
#            process that loads it).
#   INSTALL  installs the module as FROM%TO.so in the module directory
#            under the install prefix.
function(hkiconv_add_module target)
  cmake_parse_arguments(ARG "INSTALL;UNDEFINED_FROM_HOST" "FILE;DIRECTORY;EXPORTS" "SOURCES" ${ARGN})
  if(NOT ARG_FILE OR NOT ARG_SOURCES)
    message(FATAL_ERROR "hkiconv_add_module(${target}): FILE and SOURCES are required")
  endif()
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY "${HKICONV_BUILD_MODULE_DIR}")
  endif()
  if(target MATCHES "%")
    message(FATAL_ERROR "hkiconv_add_module(${target}): the target's name is linked and may not hold a '%'")
  endif()
  set(file "${ARG_DIRECTORY}/${ARG_FILE}.so")

  add_library(${target} MODULE ${ARG_SOURCES})
  hkiconv_percent_free_sources(${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${target}"
    PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/modules"
    HKICONV_MODULE_FILE "${file}")
  # Copied under a temporary name and renamed, so that a process that has
  # the previous module mapped keeps reading intact pages.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${ARG_DIRECTORY}"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${target}>" "${file}.tmp"
    COMMAND "${CMAKE_COMMAND}" -E rename "${file}.tmp" "${file}"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${file}")

  if(ARG_EXPORTS)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${ARG_EXPORTS}")
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${ARG_EXPORTS}" "LINKER:-z,relro" "LINKER:-z,now")
    if(NOT HKICONV_SANITIZE AND NOT ARG_UNDEFINED_FROM_HOST)
      target_link_options(${target} PRIVATE "LINKER:--no-undefined")
    endif()
  endif()

  if(ARG_INSTALL)
    # Mode 644, like the project's other installed shared objects.
    install(FILES "$<TARGET_FILE:${target}>"
            DESTINATION "${HKICONV_MODULE_SUBDIR}"
            RENAME "${ARG_FILE}.so")
  endif()
endfunction()
