# Run first in every install, with plvkPrefixDirs and plvkSystemDirs (the
# folders the install writes to, relative to the prefix; the system ones go
# under / with the prefix /usr) and plvkNoteDir: notes which of those folders
# and their parents do not exist yet, so that the uninstall target removes the
# folders the install made and none that were there before. The note is named
# as CMake names the manifest, one per component; folders an earlier install
# noted stay noted while they exist.
set(plvkTargets)
foreach(dir IN LISTS plvkPrefixDirs)
  list(APPEND plvkTargets "${CMAKE_INSTALL_PREFIX}/${dir}")
endforeach()
foreach(dir IN LISTS plvkSystemDirs)
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    list(APPEND plvkTargets "/${dir}")
  else()
    list(APPEND plvkTargets "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
endforeach()

set(plvkMade)
foreach(dir IN LISTS plvkTargets)
  cmake_path(SET dir NORMALIZE "${dir}")
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  while(NOT EXISTS "$ENV{DESTDIR}${dir}")
    list(APPEND plvkMade "${dir}")
    cmake_path(GET dir PARENT_PATH parent)
    if(parent STREQUAL dir)
      break()
    endif()
    set(dir "${parent}")
  endwhile()
endforeach()

if(CMAKE_INSTALL_COMPONENT)
  set(plvkNote "${plvkNoteDir}/install_dirs_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(plvkNote "${plvkNoteDir}/install_dirs.txt")
endif()
if(EXISTS "${plvkNote}")
  file(STRINGS "${plvkNote}" plvkNoted)
  foreach(dir IN LISTS plvkNoted)
    if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND plvkMade "${dir}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES plvkMade)
list(JOIN plvkMade "\n" plvkText)
file(WRITE "${plvkNote}" "${plvkText}\n")
