# Writes one C++ source holding the bytes of the given files, looked up by name. PAIRS: "name=path|name=path|...".
string(REPLACE "|" ";" pairs "${PAIRS}")
set(body "#include \"embedded.hpp\"\n#include <cstring>\nnamespace corvane {\nnamespace {\n")
set(table "")
set(i 0)
foreach(pair IN LISTS pairs)
  if(pair STREQUAL "")
    continue()
  endif()
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} rel)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${pair}" ${start} -1 f)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char d${i}[] = {${bytes} 0};\n")
  string(APPEND table "  {\"${rel}\", d${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "struct Entry { const char* name; const unsigned char* data; std::size_t size; };\n"
  "const Entry entries[] = {\n${table}  {nullptr, nullptr, 0}};\n}  // namespace\n\n"
  "std::optional<std::string_view> embedded_file(std::string_view name) {\n"
  "  for (const Entry* e = entries; e->name != nullptr; ++e) {\n"
  "    if (name == e->name) return std::string_view(reinterpret_cast<const char*>(e->data), e->size);\n"
  "  }\n  return std::nullopt;\n}\n}  // namespace corvane\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
