# Install rules: the public header, the library, the CMake package (find_package(zmr_rtsp)
# gives zmr_rtsp::zmr_rtsp) and the pkg-config file zmr_rtsp.pc. Paths follow GNUInstallDirs,
# so a cross build installs into its sysroot's lib/ or lib/<multiarch>/ as its toolchain says.
include(CMakePackageConfigHelpers)

set(ZMR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zmr_rtsp CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(ZMR_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where zmr_rtsp.pc goes, relative to the prefix")

install(TARGETS zmr_rtsp EXPORT zmr_rtsp-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/zmr_rtsp_srv.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

install(EXPORT zmr_rtsp-targets NAMESPACE zmr_rtsp:: DESTINATION ${ZMR_INSTALL_CMAKEDIR}
        COMPONENT development)
# The package asks for OpenSSL only when the library was built with TLS.
if(ZMR_TLS)
  set(ZMR_CONFIG_DEPENDENCIES "find_dependency(OpenSSL 3.0)")
else()
  set(ZMR_CONFIG_DEPENDENCIES "")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zmr_rtsp-config.cmake.in
                              ${PROJECT_BINARY_DIR}/zmr_rtsp-config.cmake
                              INSTALL_DESTINATION ${ZMR_INSTALL_CMAKEDIR})
# The SONAME changes with the major version, and so may the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zmr_rtsp-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zmr_rtsp-config.cmake
              ${PROJECT_BINARY_DIR}/zmr_rtsp-config-version.cmake
        DESTINATION ${ZMR_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config. A static library's users also need what it links: the threads library, the
# C++ runtime (ZMR_CXX_RUNTIME: a C program links with the C compiler, which does not add
# it) and, where 64-bit atomics are calls, libatomic.
set(zmr_pc_private ${ZMR_CXX_RUNTIME} ${ZMR_ATOMIC_LIBRARY})
if(ZMR_TLS)
  list(APPEND zmr_pc_private ssl crypto)
endif()
set(ZMR_PC_LIBS_PRIVATE "")
foreach(lib IN LISTS zmr_pc_private)
  string(APPEND ZMR_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
string(APPEND ZMR_PC_LIBS_PRIVATE " -pthread")
string(STRIP "${ZMR_PC_LIBS_PRIVATE}" ZMR_PC_LIBS_PRIVATE)
if(zmr_library_type STREQUAL "STATIC")
  # With only the static library installed, "pkg-config --libs" (without --static) must give a
  # working line too.
  set(ZMR_PC_LIBS "-L\${libdir} -lzmr_rtsp ${ZMR_PC_LIBS_PRIVATE}")
  set(ZMR_PC_LIBS_PRIVATE "")
else()
  set(ZMR_PC_LIBS "-L\${libdir} -lzmr_rtsp -pthread")
endif()
# The prefix is the one of the install step (cmake --install --prefix may differ from
# CMAKE_INSTALL_PREFIX at configure time): the file is finished when it is installed.
foreach(placeholder ZMR_PC_PREFIX ZMR_PC_LIBDIR ZMR_PC_INCLUDEDIR)
  set(${placeholder} "@${placeholder}@")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zmr_rtsp.pc.in ${PROJECT_BINARY_DIR}/zmr_rtsp.pc.in @ONLY)
install(CODE "
  set(zmr_pc_template \"${PROJECT_BINARY_DIR}/zmr_rtsp.pc.in\")
  set(zmr_pc_dir \"${ZMR_INSTALL_PKGCONFIGDIR}\")
  set(zmr_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(zmr_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/zmr_install_pc.cmake\")
" COMPONENT development)
