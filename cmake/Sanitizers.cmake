# HKICONV_SANITIZE=address,undefined (or thread) builds everything
# instrumented, at -O1 with debug information so reports point at lines.
if(HKICONV_SANITIZE)
  add_compile_options(-fsanitize=${HKICONV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -O1 -g)
  add_link_options(-fsanitize=${HKICONV_SANITIZE})
endif()
# g++ 12 reports maybe-uninitialized inside the standard library (<regex>,
# <functional>) once instrumented; those are known false alarms.
if(HKICONV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
