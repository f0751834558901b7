# Writes one program's man page from its --help and --version with help2man, compressed as
# Debian wants it (gzip -9n: no name or time inside, so the page is the same on every build).
#   cmake -DHELP2MAN=... -DPROGRAM=... -DDESCRIPTION=... -DINCLUDE=... -DOUTPUT=page.1.gz -P man_page.cmake
get_filename_component(name ${PROGRAM} NAME)
string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
# The program runs as a user would start it, without a display (flashwright would load Qt) and
# without a sanitizer's leak report at its exit (help2man reads standard output only).
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen
            ASAN_OPTIONS=detect_leaks=0
            ${HELP2MAN} --no-info --section=1 --name=${DESCRIPTION} --include=${INCLUDE} --output=${page} ${PROGRAM}
    RESULT_VARIABLE result
    ERROR_VARIABLE error)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "help2man ${name}: ${error}")
endif()
file(REMOVE ${OUTPUT})
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
endif()
