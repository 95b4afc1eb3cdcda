# wendlo_embed(<target> <symbol> <file>): turns a file into a byte array at build time and adds it to
# <target>. The generated header declares `extern const unsigned char <symbol>[]; extern const size_t
# <symbol>_size;` inside namespace wendlo::embedded.
function(wendlo_embed target symbol file)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out_cpp} -DSYM=${symbol} -P
            ${WENDLO_CMAKE_DIR}/embed_run.cmake
    DEPENDS ${file} ${WENDLO_CMAKE_DIR}/embed_run.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
endfunction()
