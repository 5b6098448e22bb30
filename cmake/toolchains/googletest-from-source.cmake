# Cross builds: GoogleTest compiled for the target from Debian's source package
# (package googletest, /usr/src/googletest), since libgtest-dev holds host
# libraries only. Runs right after project(gridmesh) and makes GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main available; a later
# find_package(GTest) finds these targets through a stub package file.
# A build without the tests (-DGRIDMESH_BUILD_TESTS=OFF) needs none of it.
if(DEFINED GRIDMESH_BUILD_TESTS AND NOT GRIDMESH_BUILD_TESTS)
  return()
endif()
set(GRIDMESH_GOOGLETEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${GRIDMESH_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR
    "GoogleTest sources not found in ${GRIDMESH_GOOGLETEST_SOURCE_DIR}. "
    "Install them with 'apt-get install googletest' or set GRIDMESH_GOOGLETEST_SOURCE_DIR.")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${GRIDMESH_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest
                 EXCLUDE_FROM_ALL SYSTEM)

foreach(_gtest_target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_gtest_target})
    add_library(GTest::${_gtest_target} ALIAS ${_gtest_target})
  endif()
endforeach()

set(_gtest_stub_dir ${CMAKE_BINARY_DIR}/_deps/gtest-package)
file(WRITE ${_gtest_stub_dir}/GTestConfig.cmake
     "# GoogleTest targets come from the build tree (googletest-from-source.cmake).\n")
file(WRITE ${_gtest_stub_dir}/GTestConfigVersion.cmake
     "set(PACKAGE_VERSION 1.12.1)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(GTest_DIR ${_gtest_stub_dir} CACHE PATH "GoogleTest package (build tree stub)" FORCE)
