# mv_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Called from libs/<dir>/CMakeLists.txt. Builds every *.cpp in the folder except
# *_test.cpp into the static library mv_<name> (alias mv::<name>), with libs/ as
# the include root so headers are included as "component/file.hpp". The
# *_test.cpp files become one GoogleTest program registered with CTest, the
# *_peer_test.cpp files (tests against a Node peer) a second one labelled
# "peer". Test doubles in
# testing/*.cpp become mv_<name>_testing (alias mv::<name>_testing), linked into the
# component's tests and never into the production library.
function(mv_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(mv_${name} STATIC ${sources})
    target_include_directories(mv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/libs)
    target_link_libraries(mv_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(mv_${name} INTERFACE)
    target_include_directories(mv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/libs)
    target_link_libraries(mv_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(mv::${name} ALIAS mv_${name})
  # Test doubles in testing/ are a library of their own, linked only into tests.
  file(GLOB doubles CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  set(testing_lib "")
  if(doubles AND (MV_TESTS OR MV_BENCH OR MV_FUZZ))
    add_library(mv_${name}_testing STATIC ${doubles})
    target_link_libraries(mv_${name}_testing PUBLIC mv::${name})
    add_library(mv::${name}_testing ALIAS mv_${name}_testing)
    set(testing_lib mv::${name}_testing)
  endif()
  # Tests that run an outside peer (Node) are a program of their own, labelled "peer".
  set(peer_tests ${tests})
  list(FILTER peer_tests INCLUDE REGEX "_peer_test\\.cpp$")
  if(peer_tests)
    list(REMOVE_ITEM tests ${peer_tests})
  endif()
  if(MV_TESTS AND tests)
    mv_test(${name}_test SOURCES ${tests} DEPS mv::${name} ${testing_lib} ${ARG_TEST_DEPS})
  endif()
  if(MV_TESTS AND peer_tests)
    mv_test(${name}_peer_test SOURCES ${peer_tests} DEPS mv::${name} ${testing_lib}
            ${ARG_TEST_DEPS} LABELS peer)
  endif()
endfunction()

# mv_test(<name> SOURCES <files>... [DEPS <targets>...] [LABELS <labels>...] [SERIAL])
# One GoogleTest program; each test case becomes a CTest test.
function(mv_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE MV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             MV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # SERIAL: rate and loss measurements with real senders run alone, so other
  # tests' load can't starve the sender or the proxy.
  # An empty LABELS value would shift the property list, so it is left out.
  set(properties RUN_SERIAL ${ARG_SERIAL})
  if(ARG_LABELS)
    list(PREPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# mv_server_part(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Called from apps/server/<name>/CMakeLists.txt: one part of the program (namespace
# server::<name>) as the static library mv_server_<name>, with apps/ as its include
# root ("server/media/handle.hpp"), tests beside the code as for components.
function(mv_server_part name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  add_library(mv_server_${name} STATIC ${sources})
  target_include_directories(mv_server_${name} PUBLIC ${PROJECT_SOURCE_DIR}/apps
                                                      ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(mv_server_${name} PUBLIC ${ARG_DEPS})
  add_library(mv::server_${name} ALIAS mv_server_${name})
  if(MV_TESTS AND tests)
    mv_test(server_${name}_test SOURCES ${tests} DEPS mv::server_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
