# The Debian package korax3300-suite_VERSION_ARCH.deb, made by CPack (`cpack -G DEB` in a build
# configured with the prefix /usr; scripts/package.sh does it from a Release build). Its
# dependencies come from the libraries its files link (dpkg-shlibdeps); its maintainer scripts
# register the servers machine-wide (postinst), unregister them (prerm) and remove the
# machine-wide registry once it is left empty (postrm).
set(KORAX_PACKAGE_MAINTAINER "Korax3300 suite team <korax3300-suite@tarkon.invalid>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")
set(KORAX_PACKAGE_LICENSE "LicenseRef-proprietary" CACHE STRING "The suite's licence, for the package's copyright file")
set(KORAX_PACKAGE_LICENSE_TEXT "All rights reserved by Tarkon." CACHE STRING "The licence's text")

# The package's dates are the build's (SOURCE_DATE_EPOCH when set: scripts/package.sh gives the
# last commit's time, so that the same commit packs the same files).
string(TIMESTAMP KORAX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP KORAX_PACKAGE_YEAR "%Y" UTC)

set(debian ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set(control ${CMAKE_CURRENT_BINARY_DIR}/debian)
set(KORAX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/korax3300-suite)

# The servers by their soname links, in the order they were declared (korax_install_server).
get_property(korax_servers GLOBAL PROPERTY KORAX_SERVERS)
set(KORAX_SERVER_FILES)
foreach(server IN LISTS korax_servers)
    list(APPEND KORAX_SERVER_FILES "${CMAKE_INSTALL_FULL_LIBDIR}/korax3300-suite/$<TARGET_SONAME_FILE_NAME:${server}>")
endforeach()
set(reversed ${KORAX_SERVER_FILES})
list(REVERSE reversed)
list(JOIN KORAX_SERVER_FILES " \\\n        " KORAX_SERVER_FILES)
list(JOIN reversed " \\\n        " KORAX_SERVER_FILES_REVERSED)

# Maintainer scripts: CMake's values first, then the servers' file names (generator expressions).
foreach(script postinst prerm postrm)
    configure_file(${debian}/${script}.in ${control}/${script}.configured @ONLY)
    file(GENERATE OUTPUT ${control}/${script} INPUT ${control}/${script}.configured
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${debian}/shlibs.in ${control}/shlibs @ONLY)
configure_file(${debian}/triggers ${control}/triggers COPYONLY)

# The documentation Debian asks of every package: the copyright file and a changelog (gzip -9n).
configure_file(${debian}/copyright.in ${control}/copyright @ONLY)
configure_file(${debian}/changelog.in ${control}/changelog @ONLY)
add_custom_command(OUTPUT ${control}/changelog.gz
    COMMAND gzip -9nc ${control}/changelog > ${control}/changelog.gz
    DEPENDS ${control}/changelog
    VERBATIM)
add_custom_target(korax_package_changelog ALL DEPENDS ${control}/changelog.gz)
install(FILES ${control}/copyright ${control}/changelog.gz DESTINATION ${KORAX_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korax3300-suite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarkon)
set(CPACK_PACKAGE_CONTACT ${KORAX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade program and USB driver of Korax3300 mainframes")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Korax3300 firmware suite updates the firmware of data-acquisition
mainframes and drives the Korax3300, a fibre-isolated amplifier system on USB:
the upgrade program flashwright (dialog, export and batch modes), the Korax3300
USB driver with its command-line client korax3300ctl, the VSS structured
storage library of the firmware packages with vsstool, the driver family's
interface definitions, a CSV recording, the simulated mainframe korax3300-sim,
and the component runtime that joins them. The servers are registered
machine-wide on installation, so that every user can use them at once.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${control}/postinst ${control}/prerm ${control}/postrm ${control}/triggers ${control}/shlibs)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
