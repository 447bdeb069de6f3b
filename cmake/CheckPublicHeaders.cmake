# Compiles every public header on its own, as the first and only include of a translation unit:
# it must bring what it needs and hold nothing that a strict compiler refuses (no statement
# expressions, typeof, zero-length arrays, anonymous members in C, ...).
#
#   cmake -DCOMPILER=... -DLANGUAGE=c|c++ -DFLAGS="..." -DSOURCE_DIR=... -DWORK_DIR=...
#         [-DUSES=SOURCE;...] -P this
#
# A header alone expands none of its macros (ZelSTR, the export macros), so the sources in USES,
# which use them, are compiled the same way after the headers.
#
# The headers are found when the test runs, so a new header is checked without a change here.
foreach(variable COMPILER LANGUAGE FLAGS SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckPublicHeaders: ${variable} is not set")
  endif()
endforeach()
separate_arguments(FLAGS UNIX_COMMAND "${FLAGS}")

file(GLOB zel_headers RELATIVE ${SOURCE_DIR}/runtime/include ${SOURCE_DIR}/runtime/include/Zel/*.h)
file(GLOB kov_headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/*.h)
set(headers ${zel_headers} ${kov_headers})
list(LENGTH headers count)
if(count LESS 2)
  message(FATAL_ERROR "CheckPublicHeaders: no headers found under ${SOURCE_DIR}")
endif()

if(LANGUAGE STREQUAL "c")
  set(extension c)
else()
  set(extension cpp)
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
set(failed "")
# Compiles source alone; label names it in a failure.
function(compile_alone label source)
  execute_process(
    COMMAND ${COMPILER} -x ${LANGUAGE} ${FLAGS} -fsyntax-only -I${SOURCE_DIR}/runtime/include
            -I${SOURCE_DIR}/include ${source}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message("${label}:\n${output}")
    set(failed ${failed} ${label} PARENT_SCOPE)
  endif()
endfunction()
foreach(header ${headers})
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source ${WORK_DIR}/${name}.${extension})
  file(WRITE ${source} "#include <${header}>\n")
  compile_alone(${header} ${source})
endforeach()
foreach(source ${USES})
  compile_alone(${source} ${source})
endforeach()
if(failed)
  message(FATAL_ERROR "Headers and uses that do not compile on their own as ${LANGUAGE} (${FLAGS}): ${failed}")
endif()
message(STATUS "${count} public headers and their uses compile on their own as ${LANGUAGE} (${FLAGS})")
