# Install layout: the plug-in, the runtime, the terrain library and its GDAL module in the
# library folder, the headers under include/gridmesh, and a CMake package in lib/cmake/gridmesh.
include(CMakePackageConfigHelpers)

set(GRIDMESH_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/gridmesh)
# On Windows the plug-in is a DLL, which goes with the programs.
if(WIN32)
  set(GRIDMESH_PLUGIN_INSTALL_PATH ${CMAKE_INSTALL_BINDIR}/gridmesh.dll)
else()
  set(GRIDMESH_PLUGIN_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/libgridmesh.so)
endif()

if(TARGET gridmesh)
  install(TARGETS gridmesh LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                           RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS gridmesh_runtime EXPORT gridmeshTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET gridmesh_terrain)
  install(TARGETS gridmesh_terrain EXPORT gridmeshTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The GDAL module, beside the plug-in, where the library looks for it.
  install(TARGETS gridmesh_gdal LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/terrain/include/gridmesh/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gridmesh)
  set(GRIDMESH_PACKAGE_HAS_TERRAIN ON)
else()
  set(GRIDMESH_PACKAGE_HAS_TERRAIN OFF)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/include/gridmesh/gridmesh.h
  ${PROJECT_SOURCE_DIR}/runtime/include/gridmesh/runtime.h
  ${PROJECT_SOURCE_DIR}/runtime/include/gridmesh/chunks.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gridmesh)
install(EXPORT gridmeshTargets NAMESPACE gridmesh:: DESTINATION ${GRIDMESH_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/gridmeshConfig.cmake.in
  ${PROJECT_BINARY_DIR}/gridmeshConfig.cmake
  INSTALL_DESTINATION ${GRIDMESH_INSTALL_CMAKEDIR}
  PATH_VARS GRIDMESH_PLUGIN_INSTALL_PATH)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gridmeshConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/gridmeshConfig.cmake
  ${PROJECT_BINARY_DIR}/gridmeshConfigVersion.cmake
  DESTINATION ${GRIDMESH_INSTALL_CMAKEDIR})
