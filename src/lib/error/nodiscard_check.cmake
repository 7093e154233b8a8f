# Checks that a dropped Result does not build: the same file compiles with its result cast to
# void and fails with a nodiscard warning made an error when the result is dropped.
# Run with -DCXX=<compiler> -DSRC=<src dir>.
set(args -std=c++2b -fsyntax-only -Wall -Werror -I${SRC})
# clang 16 offers libstdc++'s std::expected only with the build's concepts workaround.
if(CXX MATCHES "clang")
  list(APPEND args -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
endif()
set(file ${SRC}/lib/error/testdata/dropped_result.cpp)

execute_process(COMMAND ${CXX} ${args} ${file} RESULT_VARIABLE kept ERROR_VARIABLE kept_err)
if(NOT kept EQUAL 0)
  message(FATAL_ERROR "a used result should build:\n${kept_err}")
endif()

execute_process(COMMAND ${CXX} ${args} -DDROP ${file} RESULT_VARIABLE dropped ERROR_VARIABLE dropped_err)
if(dropped EQUAL 0)
  message(FATAL_ERROR "a dropped result built")
endif()
if(NOT dropped_err MATCHES "nodiscard")
  message(FATAL_ERROR "a dropped result failed for another reason:\n${dropped_err}")
endif()
