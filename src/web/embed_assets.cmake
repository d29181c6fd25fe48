# Writes a C++ source holding the embedded files: a table sorted by path of
# {path, bytes, content type}. Called at build time with
#   -DOUTPUT=<file.cpp> -DENTRIES_FILE=<file with one "path=source" line per file>
# Every path must be canonical: no empty, "." or ".." element and no backslash.

set(types
  css "text/css\; charset=utf-8"
  js "text/javascript\; charset=utf-8"
  html "text/html\; charset=utf-8"
  png "image/png"
  svg "image/svg+xml"
  ico "image/x-icon"
  woff "font/woff"
  woff2 "font/woff2")

function(content_type path out)
  set(result "")
  string(REGEX MATCH "\\.([^./]+)$" ext "${path}")
  if(ext)
    set(ext "${CMAKE_MATCH_1}")
    list(LENGTH types n)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      list(GET types ${i} e)
      if(e STREQUAL ext)
        math(EXPR j "${i} + 1")
        list(GET types ${j} result)
      endif()
    endforeach()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(STRINGS "${ENTRIES_FILE}" entries)
set(paths "")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} path)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 source)
  if(path MATCHES "(^|/)\\.\\.?(/|$)" OR path MATCHES "//" OR path MATCHES "^/" OR path MATCHES "/$"
     OR path MATCHES "\\\\")
    message(FATAL_ERROR "embedded path is not canonical: ${path}")
  endif()
  set(source_of_${path} "${source}")
  list(APPEND paths "${path}")
endforeach()
list(SORT paths)

set(body "// Generated at build time from the files under src/web/templates and the front-end\n")
string(APPEND body "// packages. Do not edit.\n#include \"web/assets.h\"\n\nnamespace rivo::web {\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(path IN LISTS paths)
  file(READ "${source_of_${path}}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "// ${path}\nconst char data${i}[] = {\n${bytes}0};\n\n")
  content_type("${path}" type)
  string(APPEND table "    {\"${path}\", std::string_view(data${i}, ${size}), \"${type}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const Asset table[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const Asset> embeddedAssets() { return table; }\n\n}  // namespace rivo::web\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
