# wendlo_system_sources(<var> <glob>...): the files the globs match, in their folders and every
# folder below, that this system builds. A file ending in _win.cpp is the Windows side of
# something, one ending in _posix.cpp the Linux/POSIX side; any other is shared by both.
function(wendlo_system_sources var)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARGN})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
