# Compiler, linker and cache settings shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 reports false -Wrestrict overlaps inside std::string at -O3
# (its bug 105329); the check stays on in other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

if(KF_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The sanitizers' instrumentation defeats g++'s flow analysis, which then
  # reports uninitialised std::variant storage that cannot be read.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(BOOST_USE_ASAN BOOST_USE_UCONTEXT)
endif()

# Fuzz configuration (scripts/fuzz.sh): ASan + UBSan everywhere; edge
# coverage (trace-pc, trace-cmp) on every target not marked KF_NO_INSTRUMENT.
if(KF_FUZZ)
  set(kf_instrument "$<NOT:$<BOOL:$<TARGET_PROPERTY:KF_NO_INSTRUMENT>>>")
  add_compile_options(-fno-omit-frame-pointer -Wno-maybe-uninitialized
    "$<${kf_instrument}:-fsanitize=address,undefined;-fno-sanitize-recover=undefined;-fsanitize-coverage=trace-pc,trace-cmp>")
  add_link_options(-fsanitize=address,undefined)
endif()
