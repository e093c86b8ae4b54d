# Run by the installer target: copies the program's DLLs and plugins from SOURCE into STAGE,
# keeping their sub-folders, without their debugging symbols; then writes LIST, the NSIS lines
# that remove every file of STAGE and then its sub-folders from the install folder (the
# uninstaller's, which so leaves anything else in that folder alone).
foreach(file ${FILES})
  file(RELATIVE_PATH rel ${SOURCE} ${file})
  get_filename_component(sub ${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${STAGE}/${sub})
  execute_process(COMMAND ${STRIP} -o ${STAGE}/${rel} ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip ${file} failed")
  endif()
endforeach()

file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${STAGE} ${STAGE}/*)
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE ${STAGE} ${STAGE}/*)
list(REMOVE_ITEM folders ${staged})
list(SORT staged)
# The deepest folders first, so that each is empty when it is removed.
list(SORT folders ORDER DESCENDING)
set(lines "; Written by cmake/stage_windows.cmake: the files that the installer puts in $INSTDIR.\n")
foreach(rel ${staged})
  string(REPLACE "/" "\\" rel ${rel})
  string(APPEND lines "Delete \"$INSTDIR\\${rel}\"\n")
endforeach()
foreach(rel ${folders})
  string(REPLACE "/" "\\" rel ${rel})
  string(APPEND lines "RMDir \"$INSTDIR\\${rel}\"\n")
endforeach()
file(WRITE ${LIST} "${lines}")
