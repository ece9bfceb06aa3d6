# Warnings every target of the project is built with.
function(hkiconv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
                                           -Wnon-virtual-dtor -Wold-style-cast -Wcast-qual)
  if(HKICONV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Looser set for test code, where gtest macros and casts are the norm.
function(hkiconv_test_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
  if(HKICONV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
