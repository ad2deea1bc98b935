# cmake -DFILES=<list file> -DPAGE=<key> -DOUTPUT=<file> -P ModulePreload.cmake
#
# Writes the page <key> with a <link rel="modulepreload"> in its head for
# every module its module scripts import, directly or not. Without them the
# engine finds the import graph one level at a time: a module is fetched
# only once the one importing it has arrived and been parsed, so a deep
# graph costs a round trip per level. With them every module is asked for
# at once, as the page's head is read.
#
# <list file> holds one "<key>\t<source>" line per file of the asset table.
# Only static imports and re-exports whose specifier names a file of the
# table are followed (a bare specifier or a dynamic import() is not); a
# module named twice is listed once.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${FILES}" lines)
set(keys "")
foreach(line IN LISTS lines)
  string(FIND "${line}" "\t" tab)
  string(SUBSTRING "${line}" 0 ${tab} key)
  math(EXPR from "${tab} + 1")
  string(SUBSTRING "${line}" ${from} -1 source)
  list(APPEND keys "${key}")
  set("source_of_${key}" "${source}")
endforeach()
if(NOT PAGE IN_LIST keys)
  message(FATAL_ERROR "ModulePreload: ${PAGE} is not in the asset table")
endif()

# The key a specifier names from the file <base_key>, or "" when it names
# no module of the table.
function(resolve_specifier base_key specifier out)
  set(${out} "" PARENT_SCOPE)
  if(specifier MATCHES "^/")
    set(candidate "${specifier}")
  elseif(specifier MATCHES "^\\.\\.?/")
    cmake_path(GET base_key PARENT_PATH base_dir)
    set(candidate "${base_dir}/${specifier}")
  else()
    return()
  endif()
  cmake_path(NORMAL_PATH candidate)
  if(candidate MATCHES "\\.m?js$" AND candidate IN_LIST keys)
    set(${out} "${candidate}" PARENT_SCOPE)
  endif()
endfunction()

file(READ "${source_of_${PAGE}}" page)
string(REGEX MATCHALL "<script[^>]*type=\"module\"[^>]*>" tags "${page}")
set(queue "")
foreach(tag IN LISTS tags)
  if(tag MATCHES "src=\"([^\"]+)\"")
    # A page's src is a URL: a plain name is relative to the page.
    set(src "${CMAKE_MATCH_1}")
    if(NOT src MATCHES "^(/|\\.|[a-z]+:)")
      set(src "./${src}")
    endif()
    resolve_specifier("${PAGE}" "${src}" entry)
    if(entry AND NOT entry IN_LIST queue)
      list(APPEND queue "${entry}")
    endif()
  endif()
endforeach()

# Breadth first, so the modules nearest the page are asked for first.
set(index 0)
list(LENGTH queue count)
while(index LESS count)
  list(GET queue ${index} module)
  file(READ "${source_of_${module}}" text)
  # `import x from "…"`, `import { a,\n b } from "…"`, `export * from "…"`
  # and `import "…"`, with either kind of quotes.
  string(REGEX MATCHALL "(from|import)[ \t\r\n]*[\"'][^\"'\r\n]+[\"']" found "${text}")
  foreach(match IN LISTS found)
    string(REGEX REPLACE "^(from|import)[ \t\r\n]*[\"']([^\"'\r\n]+)[\"']$" "\\2" specifier "${match}")
    resolve_specifier("${module}" "${specifier}" imported)
    if(imported AND NOT imported IN_LIST queue)
      list(APPEND queue "${imported}")
    endif()
  endforeach()
  math(EXPR index "${index} + 1")
  list(LENGTH queue count)
endwhile()

# Hrefs relative to the page, so it works wherever the page is served from.
cmake_path(GET PAGE PARENT_PATH page_dir)
set(links "")
foreach(module IN LISTS queue)
  cmake_path(RELATIVE_PATH module BASE_DIRECTORY "${page_dir}" OUTPUT_VARIABLE href)
  string(APPEND links "  <link rel=\"modulepreload\" href=\"${href}\">\n")
endforeach()

string(FIND "${page}" "</head>" head_end)
if(head_end LESS 0)
  message(FATAL_ERROR "ModulePreload: ${PAGE} has no </head>")
endif()
string(SUBSTRING "${page}" 0 ${head_end} before)
string(SUBSTRING "${page}" ${head_end} -1 after)
set(text "${before}${links}${after}")

file(WRITE "${OUTPUT}" "${text}")
