# The alert tests run the composer against the WMI service stand-in, in process, on a machine
# root of their own; the module library itself never links the service.
target_link_libraries(alert_test_support PUBLIC wbem)
# Where the fixture MOF lives, fixed at build time so the tests need no environment.
target_compile_definitions(alert_test_support PRIVATE QX_ALERT_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/testdata")
