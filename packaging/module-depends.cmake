# Run by cpack for the 32-bit module package. dpkg-shlibdeps on a 64-bit
# machine finds the 32-bit C library of the amd64 package libc6-i386, a
# dependency no i386 system can meet: depend on i386's libc6 at the newest
# symbol version the module uses instead.
file(READ "${CPACK_PLVK_MODULE_PATH_FILE}" plvkModule)
execute_process(COMMAND objdump -T "${plvkModule}" OUTPUT_VARIABLE plvkSymbols
  RESULT_VARIABLE plvkResult)
if(NOT plvkResult EQUAL 0)
  message(FATAL_ERROR "objdump -T ${plvkModule} failed")
endif()
string(REGEX MATCHALL "GLIBC_[0-9.]+" plvkVersions "${plvkSymbols}")
set(plvkNewest 2.0)
foreach(version IN LISTS plvkVersions)
  string(REPLACE "GLIBC_" "" version "${version}")
  if(version VERSION_GREATER plvkNewest)
    set(plvkNewest ${version})
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${plvkNewest})")
