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
  # The streams past 4 GiB and the idle rules, minutes of the plain run,
  # are left to it: neither depends on how the guest's frames reach tapwire.
  add_test(NAME netns_e2e_bridged
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/netns_e2e.sh)
  set_tests_properties(netns_e2e_bridged PROPERTIES
    ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>;TAPWIRE_BIN=$<TARGET_FILE:tapwire>;E2E_BRIDGED=1;E2E_LONG_BYTES=268435456;E2E_IDLE_CHECKS=0"
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    RUN_SERIAL TRUE
    LABELS "e2e;netns")
  # Again with the gateway confined (-sandbox): every path of a real guest
  # through its system call filter. The streams past 4 GiB and the idle
  # rules are left to the plain run; they take minutes and make no call the
  # shorter ones do not.
  add_test(NAME netns_e2e_sandboxed
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/netns_e2e.sh)
  set_tests_properties(netns_e2e_sandboxed PROPERTIES
    ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>;TAPWIRE_BIN=$<TARGET_FILE:tapwire>;NETBRIDGE_ARGS=-sandbox;E2E_LONG_BYTES=268435456;E2E_IDLE_CHECKS=0"
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    RUN_SERIAL TRUE
    LABELS "e2e;netns;sandbox")
endif()

# Headless Chromium as the gateway's client, inside a loopback-only
# namespace. Needs root, chromium and node (playwright-core comes from npm,
# pinned by tests/e2e/browser/package-lock.json, into one folder that every
# build tree shares); reported as skipped (77) where it cannot run.
add_test(NAME browser_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/browser_e2e.sh)
set_tests_properties(browser_e2e PROPERTIES
  ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>"
  SKIP_RETURN_CODE 77
  TIMEOUT 600
  RUN_SERIAL TRUE
  LABELS "e2e;browser")
add_test(NAME browser_e2e_sandboxed
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/browser_e2e.sh)
set_tests_properties(browser_e2e_sandboxed PROPERTIES
  ENVIRONMENT "NETBRIDGE_BIN=$<TARGET_FILE:netbridge>;BROWSER_DEPS_DIR=${CMAKE_BINARY_DIR}/browser-deps;NETBRIDGE_ARGS=-sandbox"
  SKIP_RETURN_CODE 77
  TIMEOUT 600
  RUN_SERIAL TRUE
  LABELS "e2e;browser;sandbox")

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

# The container image (Containerfile) of this build's package, built with
# podman on a Debian 12 slim base made locally, and a guest served through
# it. Needs root, podman and debootstrap; reported as skipped (77) where it
# cannot run. Not in sanitizer builds, for the package test's reason.
if(TARGET tapwire AND NOT NETBRIDGE_SANITIZE)
  add_test(NAME container_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/container_e2e.sh)
  set_tests_properties(container_e2e PROPERTIES
    ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR};TAPWIRE_BIN=$<TARGET_FILE:tapwire>"
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    RUN_SERIAL TRUE
    LABELS "e2e;package;container")
endif()

# tapwire's unit tests link its library as well as the core.
foreach(t tapwire_relay_test tapwire_options_test tapwire_offload_test tapwire_coalescer_test)
  if(TARGET ${t} AND TARGET tapwire_lib)
    target_link_libraries(${t} PRIVATE tapwire_lib)
  endif()
endforeach()
