# gravemaw_left_out(<part> <reason>)
# A part of the suite that cannot be built here, for want of a package, does
# not vanish from the run: it stays in it as one test, <prefix>left_out.<part>,
# that prints the reason. The test is skipped, or fails where the environment
# says CI=true, since there every package must be installed. Outside a build
# with tests the reason shows as a configure line only.
function(gravemaw_left_out part reason)
  message(STATUS "${reason}: ${part} left out")
  if(NOT GRAVEMAW_TESTS)
    return()
  endif()
  set(name "${GRAVEMAW_TEST_PREFIX}left_out.${part}")
  add_test(NAME "${name}" COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/left-out.sh" "${part}" "${reason}")
  set_tests_properties("${name}" PROPERTIES SKIP_RETURN_CODE 77 LABELS left_out)
endfunction()
