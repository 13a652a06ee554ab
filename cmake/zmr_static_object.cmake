# The one object of the static library: every module of zmr_rtsp_obj partially linked
# ("ld -r", through the compiler driver so that a cross toolchain's own linker is used),
# then objcopy --localize-hidden, which turns every global symbol of hidden visibility into a
# local one, and --localize-symbol=_Z*, which does the same to the C++ names that keep default
# visibility whatever the compiler is told (instantiations of the standard library's
# templates, weak, as clang emits them): the API is C, so no mangled name belongs to it. Only
# what the public header marks ZMR_EXPORT stays global; undefined references (to the C++
# runtime) are left as they are. --force-group-allocation turns the COMDAT groups of inline
# functions into plain sections: a C++ host's own copies of the same functions would
# otherwise replace the library's, whose references to them are local now, and its link
# would fail with "defined in discarded section". Sets ZMR_STATIC_OBJECT to the object's path.
set(ZMR_STATIC_OBJECT ${PROJECT_BINARY_DIR}/zmr_rtsp_api${CMAKE_C_OUTPUT_EXTENSION})
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "The static library needs objcopy (CMAKE_OBJCOPY) to hide its internal symbols")
endif()
add_custom_command(
  OUTPUT ${ZMR_STATIC_OBJECT}
  COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib -Wl,--force-group-allocation -o ${ZMR_STATIC_OBJECT}.partial "$<TARGET_OBJECTS:zmr_rtsp_obj>"
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden --wildcard --localize-symbol=_Z* ${ZMR_STATIC_OBJECT}.partial
          ${ZMR_STATIC_OBJECT}
  COMMAND ${CMAKE_COMMAND} -E remove ${ZMR_STATIC_OBJECT}.partial
  DEPENDS zmr_rtsp_obj "$<TARGET_OBJECTS:zmr_rtsp_obj>"
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the static library's object with only the API global"
  VERBATIM)
set_source_files_properties(${ZMR_STATIC_OBJECT} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
