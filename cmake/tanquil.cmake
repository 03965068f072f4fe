# Shared helpers for the project's CMake files.

set(TQ_WARNINGS -Wall -Wextra -Werror)

# Where the stand-ins land: tests put TQ_SIM_BIN_DIR first on PATH so that
# the wrapper finds the hypervisor stand-in exactly as it finds the real one.
set(TQ_SIM_BIN_DIR ${CMAKE_BINARY_DIR}/sim/bin)
set(TQ_TOOLS_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

# tq_library(NAME DEPS...): a static library from every .cpp of the folder.
function(tq_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TQ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# tq_warnings(TARGET): the project's warning flags on a target of ours.
function(tq_warnings target)
  target_compile_options(${target} PRIVATE ${TQ_WARNINGS})
endfunction()
