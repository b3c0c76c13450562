# Writes a C++ source that holds every file of the locales directory.
# -DDIR=<locales dir> -DOUT=<output .cc>
file(GLOB names RELATIVE ${DIR} ${DIR}/*)
list(SORT names)
set(body "")
set(entries "")
set(i 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY ${DIR}/${name})
    string(APPEND entries "    {\"${name}/\", {}},\n")
    continue()
  endif()
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char k${i}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", {k${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the locales directory at build time.\n"
  "#include \"i18n/catalog.h\"\n\nnamespace quillmere::i18n {\nnamespace {\n${body}"
  "const EmbeddedFile kFiles[] = {\n${entries}};\n}  // namespace\n\n"
  "std::span<const EmbeddedFile> EmbeddedLocales() { return kFiles; }\n\n"
  "}  // namespace quillmere::i18n\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
