# HKICONV_SANITIZE=address,undefined (or thread) builds everything
# instrumented, at -O1 with debug information so reports point at lines.
if(HKICONV_SANITIZE)
  add_compile_options(-fsanitize=${HKICONV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -O1 -g)
  add_link_options(-fsanitize=${HKICONV_SANITIZE})
endif()
# clang links the sanitizers' runtime into executables only, and its C driver
# leaves out the runtime's C++ half: the handlers that instrumented C++ code
# (libhkiconv) calls for -fsanitize=function and vptr. A C program linked with
# such a library gets that half, and the C++ library it rests on, as the C++
# driver would give it.
if(HKICONV_SANITIZE AND CMAKE_C_COMPILER_ID STREQUAL "Clang")
  set(hkiconv_c_program "$<AND:$<LINK_LANGUAGE:C>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>")
  add_link_options("$<${hkiconv_c_program}:-fsanitize-link-c++-runtime>")
  link_libraries("$<${hkiconv_c_program}:stdc++>")
  unset(hkiconv_c_program)
endif()
# g++ 12 reports maybe-uninitialized inside the standard library (<regex>,
# <functional>) once instrumented; those are known false alarms.
if(HKICONV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
