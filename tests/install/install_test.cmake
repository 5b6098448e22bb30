# Installs the build into a fresh prefix, then configures, builds and runs the consumer against
# it. Arguments: -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DGENERATOR=...]
foreach(_var BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "install_test.cmake needs -D${_var}=...")
  endif()
endforeach()
if(NOT DEFINED GENERATOR)
  set(GENERATOR Ninja)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(_prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix}
                COMMAND_ERROR_IS_FATAL ANY)
foreach(_file lib/libgridmesh.so lib/libgridmesh_runtime.a include/gridmesh/gridmesh.h
              include/gridmesh/runtime.h lib/cmake/gridmesh/gridmeshConfig.cmake
              lib/cmake/gridmesh/gridmeshConfigVersion.cmake)
  if(NOT EXISTS ${_prefix}/${_file})
    message(FATAL_ERROR "the install lacks ${_file}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_BUILD_TYPE=Release
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/build/consumer COMMAND_ERROR_IS_FATAL ANY)
