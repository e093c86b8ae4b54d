# Run by the installer target: copies the program's DLLs and plugins from SOURCE into STAGE,
# keeping their sub-folders, without their debugging symbols.
foreach(file ${FILES})
  file(RELATIVE_PATH rel ${SOURCE} ${file})
  get_filename_component(sub ${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${STAGE}/${sub})
  execute_process(COMMAND ${STRIP} -o ${STAGE}/${rel} ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip ${file} failed")
  endif()
endforeach()
