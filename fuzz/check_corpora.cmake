# Run as `cmake -DFUZZ_DIR=<fuzz folder> -P check_corpora.cmake`: fails unless
# every <target>.cpp there has seeds in corpus/<target>/. Read at run time, so a
# target added without seeds fails even before the build is configured again.
file(GLOB targets RELATIVE ${FUZZ_DIR} ${FUZZ_DIR}/*_fuzz.cpp)
if(NOT targets)
  message(FATAL_ERROR "no fuzz targets in ${FUZZ_DIR}")
endif()
set(missing "")
foreach(file IN LISTS targets)
  string(REGEX REPLACE "\\.cpp$" "" target ${file})
  file(GLOB seeds LIST_DIRECTORIES false ${FUZZ_DIR}/corpus/${target}/*)
  list(FILTER seeds EXCLUDE REGEX "/\\.[^/]*$")  # a .gitkeep is no seed
  if(NOT seeds)
    list(APPEND missing ${target})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " names)
  message(FATAL_ERROR "fuzz targets without seeds in fuzz/corpus/<target>/: ${names}")
endif()
