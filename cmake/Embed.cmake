# harmonela_embed_file(<out-var> <symbol> <file>)
# Emits an assembly source that places <file>'s bytes in the binary under the
# symbols <symbol>_start / <symbol>_end, and appends it to <out-var>. The object
# is rebuilt whenever the file changes. Declare in C++ as
#   extern "C" const unsigned char <symbol>_start[], <symbol>_end[];
function(harmonela_embed_file out_var symbol file)
  set(asm "${CMAKE_BINARY_DIR}/generated/embed_${symbol}.S")
  file(WRITE "${asm}.in"
"    .section .rodata
    .global ${symbol}_start
    .global ${symbol}_end
    .balign 16
${symbol}_start:
    .incbin \"${file}\"
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file("${asm}.in" "${asm}" COPYONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  set(${out_var} ${${out_var}} "${asm}" PARENT_SCOPE)
endfunction()
