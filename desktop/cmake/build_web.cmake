# Runs `npm run build` in WEB_DIR, then writes OUT_DIR/web.qrc listing every
# file of WEB_DIR/dist under the prefix /web and compiles it with RCC into
# OUT_DIR/web_resources.cpp (resource name "varrowick_web").
# Called by the build (desktop/CMakeLists.txt), never at configure time.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${WEB_DIR}/package.json")
  message(FATAL_ERROR "desktop/web/package.json is missing: the front end cannot be built")
endif()
if(NOT IS_DIRECTORY "${WEB_DIR}/node_modules")
  message(FATAL_ERROR "desktop/web/node_modules is missing: run scripts/install-deps.sh, which installs the front end's packages (npm ci)")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm is not installed: run scripts/install-deps.sh")
endif()

execute_process(
  COMMAND ${NPM} run build
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE npm_result)
if(NOT npm_result EQUAL 0)
  message(FATAL_ERROR "npm run build failed in desktop/web (${npm_result})")
endif()
if(NOT EXISTS "${WEB_DIR}/dist/index.html")
  message(FATAL_ERROR "npm run build wrote no desktop/web/dist/index.html")
endif()

file(GLOB_RECURSE dist_files RELATIVE "${WEB_DIR}/dist" LIST_DIRECTORIES false "${WEB_DIR}/dist/*")
list(SORT dist_files)
set(qrc "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/web\">\n")
foreach(f IN LISTS dist_files)
  # Paths with XML's special characters are written escaped.
  string(REPLACE "&" "&amp;" alias "${f}")
  string(REPLACE "<" "&lt;" alias "${alias}")
  string(REPLACE ">" "&gt;" alias "${alias}")
  string(REPLACE "\"" "&quot;" alias "${alias}")
  string(REPLACE "&" "&amp;" path "${WEB_DIR}/dist/${f}")
  string(REPLACE "<" "&lt;" path "${path}")
  string(REPLACE ">" "&gt;" path "${path}")
  string(APPEND qrc "  <file alias=\"${alias}\">${path}</file>\n")
endforeach()
string(APPEND qrc "</qresource>\n</RCC>\n")
file(MAKE_DIRECTORY "${OUT_DIR}")
file(WRITE "${OUT_DIR}/web.qrc" "${qrc}")

# rcc compresses where it pays; reading a resource decompresses it.
execute_process(
  COMMAND "${RCC}" --name varrowick_web -o "${OUT_DIR}/web_resources.cpp" "${OUT_DIR}/web.qrc"
  RESULT_VARIABLE rcc_result)
if(NOT rcc_result EQUAL 0)
  message(FATAL_ERROR "rcc failed on the front end's files (${rcc_result})")
endif()
