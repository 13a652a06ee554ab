# Run by the install step: writes zmr_rtsp.pc for the prefix being installed to. Takes
# zmr_pc_template, zmr_pc_dir, zmr_pc_libdir and zmr_pc_includedir (each relative to the
# prefix, or absolute) from the install rule.
foreach(var zmr_pc_dir zmr_pc_libdir zmr_pc_includedir)
  if(IS_ABSOLUTE "${${var}}")
    set(${var}_full "${${var}}")
  else()
    set(${var}_full "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
# Paths under the prefix are written relative to ${prefix}, so that a sysroot-aware
# pkg-config can relocate them.
foreach(var zmr_pc_libdir zmr_pc_includedir)
  if(IS_ABSOLUTE "${${var}}")
    set(${var}_pc "${${var}}")
  else()
    set(${var}_pc "\${prefix}/${${var}}")
  endif()
endforeach()

file(READ "${zmr_pc_template}" zmr_pc_text)
string(REPLACE "@ZMR_PC_PREFIX@" "${CMAKE_INSTALL_PREFIX}" zmr_pc_text "${zmr_pc_text}")
string(REPLACE "@ZMR_PC_LIBDIR@" "${zmr_pc_libdir_pc}" zmr_pc_text "${zmr_pc_text}")
string(REPLACE "@ZMR_PC_INCLUDEDIR@" "${zmr_pc_includedir_pc}" zmr_pc_text "${zmr_pc_text}")

set(zmr_pc_file "$ENV{DESTDIR}${zmr_pc_dir_full}/zmr_rtsp.pc")
message(STATUS "Installing: ${zmr_pc_file}")
file(WRITE "${zmr_pc_file}" "${zmr_pc_text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zmr_pc_file}")
