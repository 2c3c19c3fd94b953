# Writes the package's changelog with the version the build carries:
# cmake -DIN=changelog.in -DVERSION_FILE=.../version.cmake -DOUT=... -P
include("${VERSION_FILE}")
set(VERSION "${CPACK_PACKAGE_VERSION}")
configure_file("${IN}" "${OUT}" @ONLY)
