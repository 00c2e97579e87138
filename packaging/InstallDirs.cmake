# Where the installed tree keeps each part, relative to the prefix; included
# from the top-level CMakeLists.txt so that every folder sees the same layout.
include(GNUInstallDirs)

# GNUInstallDirs gives lib/<multiarch> only for the prefix /usr, and CMake
# does not know the multiarch name of a -m32 build at all: ask the compiler.
set(PLVK_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
if(NOT PLVK_MULTIARCH)
  separate_arguments(plvkCompilerFlags UNIX_COMMAND "${CMAKE_C_FLAGS}")
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${plvkCompilerFlags} -print-multiarch
    OUTPUT_VARIABLE PLVK_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(PLVK_MULTIARCH)
  set(PLVK_INSTALL_LIBDIR lib/${PLVK_MULTIARCH})
else()
  set(PLVK_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(PLVK_INSTALL_MODULEDIR ${PLVK_INSTALL_LIBDIR}/tonq-plvk)
set(PLVK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tonq-plvk)
set(PLVK_INSTALL_CMAKEDIR ${PLVK_INSTALL_LIBDIR}/cmake/tonq-plvk)
set(PLVK_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tonq-plvk)
