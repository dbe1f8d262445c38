# Stages an install of the build tree: cmake -DBUILD_DIR=<build> -DSTAGE=<dir> -P Stage.cmake
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${STAGE} failed")
endif()
message(STATUS "staged ${BUILD_DIR} in ${STAGE}")
