# Installs the build into a fresh prefix, then configures, builds and runs the consumer against
# it, without GRIDMESH_PLUGIN, so that the consumer's FindPlugin() has to find the prefix's
# plug-in through the package alone.
# Arguments: -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DGENERATOR=...]
# [-DPLUGIN_FILE=<plug-in's path in the prefix>] [-DTOOLCHAIN_FILE=...] [-DEMULATOR=a|b|...]
# [-DEXECUTABLE_SUFFIX=.exe]
foreach(_var BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "install_test.cmake needs -D${_var}=...")
  endif()
endforeach()
if(NOT DEFINED GENERATOR)
  set(GENERATOR Ninja)
endif()
if(NOT PLUGIN_FILE)
  set(PLUGIN_FILE lib/libgridmesh.so)
endif()
set(_cross_args "")
if(TOOLCHAIN_FILE)
  # A cross toolchain looks for packages only in its own root, so name the package's folder.
  set(_cross_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
                  -Dgridmesh_DIR=${WORK_DIR}/prefix/lib/cmake/gridmesh)
endif()
string(REPLACE "|" ";" _emulator "${EMULATOR}")

file(REMOVE_RECURSE ${WORK_DIR})
set(_prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix}
                COMMAND_ERROR_IS_FATAL ANY)
foreach(_file ${PLUGIN_FILE} lib/libgridmesh_runtime.a include/gridmesh/gridmesh.h
              include/gridmesh/runtime.h include/gridmesh/chunks.h lib/cmake/gridmesh/gridmeshConfig.cmake
              lib/cmake/gridmesh/gridmeshConfigVersion.cmake)
  if(NOT EXISTS ${_prefix}/${_file})
    message(FATAL_ERROR "the install lacks ${_file}")
  endif()
endforeach()
# Users get the contract and the runtime's API, never the runtime's test hooks.
file(GLOB _headers RELATIVE ${_prefix}/include/gridmesh ${_prefix}/include/gridmesh/*)
list(SORT _headers)
set(_expected "chunks.h;gridmesh.h;runtime.h")
if(EXISTS ${_prefix}/lib/libgridmesh_terrain.a)
  set(_expected "chunks.h;gridmesh.h;runtime.h;terrain;terrain.h")
  # The terrain library loads its GDAL module from beside the plug-in.
  if(NOT EXISTS ${_prefix}/lib/libgridmesh_gdal.so)
    message(FATAL_ERROR "the install has the terrain library but lacks lib/libgridmesh_gdal.so")
  endif()
endif()
if(NOT _headers STREQUAL _expected)
  message(FATAL_ERROR "the install's include/gridmesh holds ${_headers}, not ${_expected}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_BUILD_TYPE=Release ${_cross_args}
                        -DCONSUMER_EXPECTED_PLUGIN=${_prefix}/${PLUGIN_FILE}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GRIDMESH_PLUGIN
                        ${_emulator} ${WORK_DIR}/build/consumer${EXECUTABLE_SUFFIX}
                COMMAND_ERROR_IS_FATAL ANY)
if(EXISTS ${WORK_DIR}/build/terrain_consumer${EXECUTABLE_SUFFIX})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GRIDMESH_PLUGIN
                          ${_emulator} ${WORK_DIR}/build/terrain_consumer${EXECUTABLE_SUFFIX}
                          ${WORK_DIR}/terrain_output
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
