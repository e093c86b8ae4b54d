# embed_file(INPUT OUTPUT SYMBOL): at build time, writes OUTPUT, a .cc that defines
#   extern const unsigned char SYMBOL[];  extern const std::size_t SYMBOL_SIZE;
# in namespace agent, holding the bytes of INPUT.
function(embed_file input output symbol)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
