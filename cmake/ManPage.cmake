# Writes a manual page from a program's --help and --version:
#   cmake -DPROGRAM=path -DNAME=ndi-track -DSUMMARY="..." -DOUTPUT=file -P ManPage.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE help_status)
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version RESULT_VARIABLE version_status)
if(NOT help_status EQUAL 0 OR NOT version_status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help or --version failed")
endif()
string(REGEX REPLACE "\n.*" "" version "${version}")
string(TOUPPER "${NAME}" title)
# troff: backslashes doubled, a line that starts with a dot or a quote kept as text, hyphens kept.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REPLACE "-" "\\-" summary "${SUMMARY}")
file(WRITE ${OUTPUT}
  ".TH ${title} 1 \"\" \"${version}\" \"User Commands\"\n"
  ".SH NAME\n${NAME} \\- ${summary}\n"
  ".SH DESCRIPTION\n.nf\n${help}.fi\n"
  ".SH SEE ALSO\nndi\\-track(1), ndi\\-sim(1); the README of ZentarikNDIPlugin.\n")
