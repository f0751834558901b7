# korax_idl: compiles an .idl file with tools/idl at build time.
#
#   korax_idl(<name> IDL <file.idl> [IMPORTS <other korax_idl names>...])
#
# Generates into ${CMAKE_CURRENT_BINARY_DIR}/idl/<name>/:
#   <stem>.h           the header for clients and servers
#   <stem>_typelib.cpp the type-library data and invoke thunks
# and defines:
#   <name>                 an INTERFACE target: links it to include <stem>.h (header-only use,
#                          for clients); it brings the generation step and the runtime's headers;
#                          its property KORAX_IDL_HEADER is the header's path
#   <name>_TYPELIB_SOURCE  (variable in the caller's scope) the data source, to compile into the
#                          one shared library that owns the type library and registers it
# IMPORTS names the korax_idl targets of files this one imports (import "X.idl" or
# importlib("X.tlb")): their folders are searched and their headers included.
#
# An error in an .idl file is printed as file:line: message and fails the build.
include_guard(GLOBAL)

set(KORAX_IDL_COMPILER ${CMAKE_CURRENT_LIST_DIR}/idlc.py CACHE INTERNAL "")
file(GLOB KORAX_IDL_COMPILER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/korax_idl/*.py)
set(KORAX_IDL_COMPILER_SOURCES ${KORAX_IDL_COMPILER_SOURCES} CACHE INTERNAL "")

function(korax_idl name)
    cmake_parse_arguments(I "" "IDL" "IMPORTS" ${ARGN})
    if(NOT I_IDL)
        message(FATAL_ERROR "korax_idl(${name}): IDL <file> is required")
    endif()
    get_filename_component(idl ${I_IDL} ABSOLUTE)
    get_filename_component(stem ${idl} NAME_WE)
    set(outdir ${CMAKE_CURRENT_BINARY_DIR}/idl/${name})
    set(header ${outdir}/${stem}.h)
    set(source ${outdir}/${stem}_typelib.cpp)

    set(search)
    set(depends ${idl} ${KORAX_IDL_COMPILER} ${KORAX_IDL_COMPILER_SOURCES})
    foreach(imp IN LISTS I_IMPORTS)
        get_target_property(imp_idl ${imp} KORAX_IDL_FILE)
        if(NOT imp_idl)
            message(FATAL_ERROR "korax_idl(${name}): ${imp} is not a korax_idl target")
        endif()
        get_filename_component(imp_dir ${imp_idl} DIRECTORY)
        list(APPEND search -I ${imp_dir})
        list(APPEND depends ${imp_idl})
    endforeach()

    add_custom_command(
        OUTPUT ${header} ${source}
        COMMAND ${Python3_EXECUTABLE} -B ${KORAX_IDL_COMPILER} --header ${header} --typelib ${source} ${search} ${idl}
        DEPENDS ${depends}
        COMMENT "Compiling ${stem}.idl"
        VERBATIM)
    add_custom_target(${name}_generate DEPENDS ${header} ${source})

    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${outdir})
    target_link_libraries(${name} INTERFACE comrt_headers ${I_IMPORTS})
    add_dependencies(${name} ${name}_generate)
    set_target_properties(${name} PROPERTIES KORAX_IDL_FILE ${idl} KORAX_IDL_HEADER ${header})
    set_source_files_properties(${source} PROPERTIES GENERATED TRUE)
    set(${name}_TYPELIB_SOURCE ${source} PARENT_SCOPE)
endfunction()
