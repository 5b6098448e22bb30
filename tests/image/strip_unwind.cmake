# Writes a copy of a platform assembly file whose abort trampoline has no unwind directives,
# for the planted fault "the trampoline's unwind entry removed".
#
#   cmake -DINPUT=<frame_*.S> -DOUTPUT=<copy> -DSTART=<text where the trampoline begins>
#         -DEND=<text that ends it> -DDIRECTIVES=<regex of the directives> -P strip_unwind.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} text)
string(FIND "${text}" "${START}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "strip_unwind.cmake: '${START}' not found in ${INPUT}")
endif()
string(SUBSTRING "${text}" 0 ${start} before)
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "${END}" end)
if(end EQUAL -1)
  message(FATAL_ERROR "strip_unwind.cmake: '${END}' not found after '${START}' in ${INPUT}")
endif()
string(LENGTH "${END}" end_length)
math(EXPR end "${end} + ${end_length}")
string(SUBSTRING "${rest}" 0 ${end} trampoline)
string(SUBSTRING "${rest}" ${end} -1 after)
string(REGEX REPLACE "(^|\n)[ \t]*${DIRECTIVES}[^\n]*" "" trampoline "${trampoline}")
file(WRITE ${OUTPUT} "${before}${trampoline}${after}")
