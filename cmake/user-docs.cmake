# Makes the documents that ship with the program (cmake -P), into OUTPUT_DIR:
#   README.md   the user's guide: README.md without the parts marked as not
#               for users (building, testing, links into the sources)
#   vrxport.1   the manual page, dated RELEASE_DATE (YYYY-MM-DD)
# and for Windows (when MANDOC names the renderer), with CR LF line ends:
#   README.txt  the user's guide
#   LICENSE.txt the licence
#   vrxport.html the manual page, rendered by mandoc
# Variables: SOURCE_DIR, OUTPUT_DIR, RELEASE_DATE, MANDOC (Windows only).
cmake_minimum_required(VERSION 3.25)

set(leave_out "<!-- user's guide: leave out from here -->")
set(take_up "<!-- user's guide: leave out up to here -->")

function(read_text path variable)
  file(READ "${path}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

function(write_crlf path text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

# The guide: README.md with every stretch from one marker to the next cut out.
read_text("${SOURCE_DIR}/README.md" rest)
set(guide "")
string(LENGTH "${take_up}" take_up_length)
while(TRUE)
  string(FIND "${rest}" "${leave_out}" start)
  if(start EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${start} kept)
  string(APPEND guide "${kept}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "${take_up}" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "README.md: \"${leave_out}\" without \"${take_up}\" after it")
  endif()
  math(EXPR end "${end} + ${take_up_length}")
  string(SUBSTRING "${rest}" ${end} -1 rest)
endwhile()
string(APPEND guide "${rest}")
string(REGEX REPLACE "\n\n\n+" "\n\n" guide "${guide}")
string(REGEX REPLACE "^\n+" "" guide "${guide}")
# The guide travels alone, with the program and the manual: a link in it
# would lead nowhere.
string(REGEX MATCHALL "\\]\\([^)]*\\)" links "${guide}")
if(links)
  message(FATAL_ERROR "README.md: the user's guide links to ${links}, which is not shipped; "
                      "name the section or the manual instead, or mark the part as not for users")
endif()

# The manual page's date is the release's.
read_text("${SOURCE_DIR}/docs/vrxport.1" page)
string(REGEX REPLACE "^(\\.TH [^ ]+ [^ ]+ )[^ ]+" "\\1${RELEASE_DATE}" page "${page}")
if(NOT page MATCHES "^\\.TH [^ ]+ [^ ]+ ${RELEASE_DATE} ")
  message(FATAL_ERROR "docs/vrxport.1: no .TH line to date on its first line")
endif()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
file(WRITE "${OUTPUT_DIR}/vrxport.1" "${page}")
if(NOT MANDOC)
  file(WRITE "${OUTPUT_DIR}/README.md" "${guide}")
  return()
endif()

write_crlf("${OUTPUT_DIR}/README.txt" "${guide}")
read_text("${SOURCE_DIR}/LICENSE" license)
write_crlf("${OUTPUT_DIR}/LICENSE.txt" "${license}")
execute_process(COMMAND "${MANDOC}" -T html -W warning,stop "${OUTPUT_DIR}/vrxport.1"
                OUTPUT_VARIABLE html COMMAND_ERROR_IS_FATAL ANY)
write_crlf("${OUTPUT_DIR}/vrxport.html" "${html}")
