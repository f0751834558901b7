# Where the suite lands when installed (cmake --install, the Debian package), and the functions
# every program and library calls for it, so that a new one needs one line:
#
#   korax_install_program(<target> "<what it does, for its man page>")
#   korax_install_library(<target>)        a library clients link against (libcomrt)
#   korax_install_private_library(<target>) a library only the suite's own programs load
#   korax_install_server(<target>)         an in-process server: registered by the package
#
# Layout (GNUInstallDirs): programs in bin/; libcomrt in the library folder (lib/<multiarch>
# under /usr); the servers, their data files and the suite's private libraries in
# <libdir>/korax3300-suite/. Every library carries the suite's version and a soname of its major
# number. Servers are registered under their soname link (libX.so.1), which an upgrade keeps. Each
# installed file finds the others through a RUNPATH relative to itself ($ORIGIN), so an installed
# tree works from any prefix and no build folder is on any library path.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(KORAX_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/korax3300-suite)
set(KORAX_SYSTEM_REGISTRY "${CMAKE_INSTALL_FULL_SYSCONFDIR}/comrt/registry" CACHE STRING
    "The machine-wide registry file, read by every user under the per-user registry")

file(RELATIVE_PATH korax_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set(KORAX_PROGRAM_RUNPATH "$ORIGIN/${korax_bin_to_lib}" "$ORIGIN/${korax_bin_to_lib}/korax3300-suite")
set(KORAX_PRIVATE_RUNPATH "$ORIGIN" "$ORIGIN/..")

function(korax_library_version target)
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

function(korax_install_program target description)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${KORAX_PROGRAM_RUNPATH}")
    target_link_libraries(${target} PRIVATE korax_version)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set_property(GLOBAL APPEND PROPERTY KORAX_PROGRAMS ${target})
    set_property(GLOBAL PROPERTY KORAX_PROGRAM_DESCRIPTION_${target} "${description}")
endfunction()

function(korax_install_library target)
    korax_library_version(${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

function(korax_install_private_library target)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "MODULE_LIBRARY")
        korax_library_version(${target})
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${KORAX_PRIVATE_RUNPATH}")
    install(TARGETS ${target} LIBRARY DESTINATION ${KORAX_PRIVATE_LIBDIR} NAMELINK_SKIP)
endfunction()

# The package registers the servers machine-wide in the order they are declared here (the
# definitions before the drivers that describe themselves through them).
function(korax_install_server target)
    korax_install_private_library(${target})
    set_property(GLOBAL APPEND PROPERTY KORAX_SERVERS ${target})
endfunction()

# The suite's version for every program: <korax/version.h> (korax_install_program links it).
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/korax/version.h @ONLY)
add_library(korax_version INTERFACE)
target_include_directories(korax_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
