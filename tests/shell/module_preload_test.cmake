# cmake -DSOURCE_DIR=<checkout> -DWORK=<folder> -P module_preload_test.cmake
#
# The page writer over a small table: every kind of static import is
# followed through relative, parent and absolute paths, nearest first and
# each module once (a cycle included); bare specifiers, dynamic imports,
# files outside the table and other pages' modules are not listed; the
# rest of the page is kept as it was.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(listing "")
# Written one by one: a module's text holds semicolons, which a list would split.
function(page_file key text)
  file(WRITE "${WORK}/page${key}" "${text}")
  set(listing "${listing}${key}\t${WORK}/page${key}\n" PARENT_SCOPE)
endfunction()
page_file(/index.html "<html><head>\n  <link rel=\"stylesheet\" href=\"s.css\">\n</head><body>\n<script type=\"module\" src=\"main.js\"></script>\n</body></html>\n")
page_file(/other.html "<html><head></head><body><script type=\"module\" src=\"other.js\"></script></body></html>\n")
page_file(/main.js "import { a,\n  b } from \"./app/a.js\";\nimport './app/side.js';\nimport x from \"somepackage\";\nconst later = () => import(\"./app/lazy.js\");\n")
page_file(/app/a.js "export * from \"../lib/w.mjs\";\nexport { c } from \"/app/c.js\";\nimport \"./missing.js\";\nconst s = 'from here';\n")
page_file(/app/side.js "import \"../main.js\";\n")
page_file(/app/c.js "import { a } from \"./a.js\";\n")
page_file(/app/lazy.js "export const lazy = 1;\n")
page_file(/lib/w.mjs "export const w = 1;\n")
page_file(/other.js "export const o = 1;\n")
file(WRITE "${WORK}/files.txt" "${listing}")

execute_process(COMMAND ${CMAKE_COMMAND} -DFILES=${WORK}/files.txt -DPAGE=/index.html -DOUTPUT=${WORK}/out.html
                        -P ${SOURCE_DIR}/cmake/ModulePreload.cmake RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the page writer failed")
endif()
file(READ "${WORK}/out.html" got)
set(links
  "  <link rel=\"modulepreload\" href=\"main.js\">\n"
  "  <link rel=\"modulepreload\" href=\"app/a.js\">\n"
  "  <link rel=\"modulepreload\" href=\"app/side.js\">\n"
  "  <link rel=\"modulepreload\" href=\"lib/w.mjs\">\n"
  "  <link rel=\"modulepreload\" href=\"app/c.js\">\n")
string(JOIN "" links ${links})
set(expected "<html><head>\n  <link rel=\"stylesheet\" href=\"s.css\">\n${links}</head><body>\n<script type=\"module\" src=\"main.js\"></script>\n</body></html>\n")
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "the page with its module list is\n${got}\nexpected\n${expected}")
endif()

# A page that is not in the table is refused.
execute_process(COMMAND ${CMAKE_COMMAND} -DFILES=${WORK}/files.txt -DPAGE=/none.html -DOUTPUT=${WORK}/none.html
                        -P ${SOURCE_DIR}/cmake/ModulePreload.cmake RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(NOT failed)
  message(FATAL_ERROR "a page outside the table was written")
endif()
message(STATUS "the page lists its imported modules")
