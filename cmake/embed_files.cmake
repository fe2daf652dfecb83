# Writes a C++ source that holds files as byte arrays: cmake -DOUTPUT=file.cpp
# -DFILES="name=path|name=path" -P embed_files.cmake. Each file becomes
# `extern const char name[]`, its bytes followed by a NUL, and `extern const size_t nameSize`.
set(text "// Generated from the files named below by cmake/embed_files.cmake; do not edit.\n")
string(APPEND text "#include <cstddef>\n\n")
string(REPLACE "|" ";" entries "${FILES}")
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Lines of 16 bytes.
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n    " bytes "${bytes}")
  get_filename_component(file_name "${path}" NAME)
  string(APPEND text "// ${file_name}\n")
  string(APPEND text "extern const char ${name}[] = {\n    ${bytes}'\\0'};\n")
  string(APPEND text "extern const size_t ${name}Size = ${size};\n\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
