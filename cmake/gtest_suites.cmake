# Writes the CTest file of a gtest program: one test a suite, so the suite's tests share one
# process and what its SetUpTestSuite starts (a program, generated clips) is made once. A suite
# of parameter cases ("Prefix/Suite") keeps one test a case: its cases are the ones worth
# running side by side.
#
# Run as a script after each link:
#   cmake -D TEST_EXECUTABLE=... -D CTEST_FILE=... -D TIMEOUT_PER_TEST=... -D TIMEOUT_MAX=... -P gtest_suites.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
    set(cases_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
      list(APPEND cases_${suite} "${name}")
    endif()
  endif()
endforeach()

set(out "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  if(suite MATCHES "/")
    foreach(name IN LISTS cases_${suite})
      string(APPEND out "add_test([=[${suite}.${name}]=] \"${TEST_EXECUTABLE}\" [=[--gtest_filter=${suite}.${name}]=])\n")
      string(APPEND out "set_tests_properties([=[${suite}.${name}]=] PROPERTIES TIMEOUT ${TIMEOUT_PER_TEST} COST 2)\n")
    endforeach()
  else()
    math(EXPR timeout "${TIMEOUT_PER_TEST} * ${count_${suite}}")
    if(timeout GREATER TIMEOUT_MAX)
      set(timeout ${TIMEOUT_MAX})
    endif()
    string(APPEND out "add_test([=[${suite}]=] \"${TEST_EXECUTABLE}\" [=[--gtest_filter=${suite}.*]=])\n")
    # Without timings of an earlier run CTest starts the costlier tests first: bigger suites.
    string(APPEND out "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${timeout} COST ${count_${suite}})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}.tmp" "${out}")
file(RENAME "${CTEST_FILE}.tmp" "${CTEST_FILE}")
