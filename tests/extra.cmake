# A real Linux network stack as the guest: namespaces, tapwire and the real
# netbridge binary. Needs root; reported as skipped (77) where it cannot run.
if(TARGET tapwire)
  add_test(NAME netns_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/netns_e2e.sh)
  set_tests_properties(netns_e2e PROPERTIES
    ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>;TAPWIRE_BIN=$<TARGET_FILE:tapwire>"
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    RUN_SERIAL TRUE
    LABELS "e2e;netns")
  # -dns-all: a real guest's dig, kdig and host against a name server of
  # the test's own.
  add_test(NAME dns_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/dns_e2e.sh)
  set_tests_properties(dns_e2e PROPERTIES
    ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>;TAPWIRE_BIN=$<TARGET_FILE:tapwire>"
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    LABELS "e2e;netns")
  # The same checks with the guest behind a Linux bridge, as a VM would be.
  add_test(NAME netns_e2e_bridged
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/netns_e2e.sh)
  set_tests_properties(netns_e2e_bridged PROPERTIES
    ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>;TAPWIRE_BIN=$<TARGET_FILE:tapwire>;E2E_BRIDGED=1"
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    RUN_SERIAL TRUE
    LABELS "e2e;netns")
endif()

# Headless Chromium as the gateway's client, inside a loopback-only
# namespace. Needs root, chromium and node (playwright-core comes from npm
# into the build folder); reported as skipped (77) where it cannot run.
add_test(NAME browser_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/browser_e2e.sh)
set_tests_properties(browser_e2e PROPERTIES
  ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>;BROWSER_DEPS_DIR=${CMAKE_BINARY_DIR}/browser-deps"
  SKIP_RETURN_CODE 77
  TIMEOUT 600
  RUN_SERIAL TRUE
  LABELS "e2e;browser")

# The Debian package of this build, installed, run and removed in a clean
# Debian 12 root made by debootstrap. Needs root and debootstrap; reported
# as skipped (77) where it cannot run. Not in sanitizer builds, whose
# programs would need the sanitizers' libraries in the root too.
if(TARGET tapwire AND NOT NETBRIDGE_SANITIZE)
  add_test(NAME package_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/package_e2e.sh)
  set_tests_properties(package_e2e PROPERTIES
    ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR}"
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    RUN_SERIAL TRUE
    LABELS "e2e;package")
endif()

# tapwire's unit tests link its library as well as the core.
foreach(t tapwire_relay_test tapwire_options_test tapwire_offload_test tapwire_coalescer_test)
  if(TARGET ${t} AND TARGET tapwire_lib)
    target_link_libraries(${t} PRIVATE tapwire_lib)
  endif()
endforeach()
