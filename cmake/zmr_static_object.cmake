# The one object of the static library: every module of zmr_rtsp_obj partially linked
# ("ld -r", through the compiler driver so that a cross toolchain's own linker is used),
# then objcopy --localize-hidden, which turns every global symbol of hidden visibility into a
# local one. Only what the public header marks ZMR_EXPORT stays global. Sets
# ZMR_STATIC_OBJECT to the object's path.
set(ZMR_STATIC_OBJECT ${PROJECT_BINARY_DIR}/zmr_rtsp_api${CMAKE_C_OUTPUT_EXTENSION})
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "The static library needs objcopy (CMAKE_OBJCOPY) to hide its internal symbols")
endif()
add_custom_command(
  OUTPUT ${ZMR_STATIC_OBJECT}
  COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib -Wl,--force-group-allocation -o ${ZMR_STATIC_OBJECT}.partial "$<TARGET_OBJECTS:zmr_rtsp_obj>"
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden ${ZMR_STATIC_OBJECT}.partial ${ZMR_STATIC_OBJECT}
  COMMAND ${CMAKE_COMMAND} -E remove ${ZMR_STATIC_OBJECT}.partial
  DEPENDS zmr_rtsp_obj "$<TARGET_OBJECTS:zmr_rtsp_obj>"
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the static library's object with only the API global"
  VERBATIM)
set_source_files_properties(${ZMR_STATIC_OBJECT} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
