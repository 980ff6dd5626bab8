# Writes a manual page with Debian's help2man from a program's --help and --version, with the sections
# --help cannot give (EXIT STATUS, FILES, SEE ALSO) from an include file:
#   cmake -DHELP2MAN=path -DPROGRAM=path -DNAME=ndi-track -DSUMMARY="..." -DINCLUDE=file.h2m -DOUTPUT=file
#         -P ManPage.cmake
# The first line of --version only: the rest names paths of this build.
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version RESULT_VARIABLE version_status)
if(NOT version_status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --version failed")
endif()
string(REGEX REPLACE "\n.*" "" version "${version}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${SUMMARY} --version-string=${version} --include=${INCLUDE}
          --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM}: ${errors}")
endif()
