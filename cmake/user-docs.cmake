# Makes the documents that ship with the program (cmake -P), into OUTPUT_DIR,
# for PLATFORM (linux or windows). README.md, docs/vrxport.1 and
# docs/vrxport-safety.7 each hold both platforms' texts: what is marked as for
# the other platform only is cut out, and the marks themselves are dropped
# (see keep_platform below).
# For Linux:
#   README.md   the user's guide: README.md without the parts marked as not
#               for users (building, testing, links into the sources)
#   vrxport.1   the manual page, dated RELEASE_DATE (YYYY-MM-DD)
#   vrxport-safety.7 the page on how the data files are kept whole, dated so
# For Windows, with CR LF line ends:
#   README.txt  the user's guide
#   LICENSE.txt the licence
#   vrxport.html the manual page, rendered by MANDOC
#   vrxport-safety.html the second page, rendered so
# Variables: SOURCE_DIR, OUTPUT_DIR, PLATFORM, RELEASE_DATE, MANDOC (Windows only).
cmake_minimum_required(VERSION 3.25)

set(leave_out "<!-- user's guide: leave out from here -->")
set(take_up "<!-- user's guide: leave out up to here -->")

if(PLATFORM STREQUAL "linux")
  set(this_platform Linux)
  set(other_platform Windows)
elseif(PLATFORM STREQUAL "windows")
  set(this_platform Windows)
  set(other_platform Linux)
else()
  message(FATAL_ERROR "PLATFORM is linux or windows, not '${PLATFORM}'")
endif()

function(read_text path variable)
  file(READ "${path}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

function(write_crlf path text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

# Cuts every stretch from a mark FROM to the next mark UP_TO, both included,
# out of the text in VARIABLE. A stretch that takes whole lines takes their
# line ends too, so that no blank line is left where it stood. SOURCE names
# the text in a failure.
function(cut_out variable from up_to source)
  set(rest "${${variable}}")
  set(kept "")
  string(LENGTH "${up_to}" up_to_length)
  while(TRUE)
    string(FIND "${rest}" "${from}" start)
    if(start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${start} before)
    string(APPEND kept "${before}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "${up_to}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${source}: \"${from}\" without \"${up_to}\" after it")
    endif()
    math(EXPR end "${end} + ${up_to_length}")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    if((kept STREQUAL "" OR kept MATCHES "\n$") AND rest MATCHES "^\n")
      string(SUBSTRING "${rest}" 1 -1 rest)
    endif()
  endwhile()
  set(${variable} "${kept}${rest}" PARENT_SCOPE)
endfunction()

# Keeps what the text in VARIABLE holds for this platform: the stretches from
# the mark "for OTHER only: from here" to "for OTHER only: up to here" go,
# and this platform's own marks are dropped. FRAME is a mark with TEXT where
# its words go: "<!-- TEXT -->" in Markdown, ".\" TEXT" in roff.
function(keep_platform variable frame source)
  set(text "${${variable}}")
  foreach(platform ${other_platform} ${this_platform})
    string(REPLACE "TEXT" "for ${platform} only: from here" from "${frame}")
    string(REPLACE "TEXT" "for ${platform} only: up to here" up_to "${frame}")
    if(platform STREQUAL other_platform)
      cut_out(text "${from}" "${up_to}" "${source}")
    else()
      cut_out(text "${from}" "${from}" "${source}")
      cut_out(text "${up_to}" "${up_to}" "${source}")
    endif()
  endforeach()
  if(text MATCHES "for (Linux|Windows) only:")
    message(FATAL_ERROR "${source}: a mark \"for ${CMAKE_MATCH_1} only:\" is not paired "
                        "or not framed as \"${frame}\"")
  endif()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# The guide: README.md for this platform, without the stretches marked as not
# for users.
read_text("${SOURCE_DIR}/README.md" guide)
cut_out(guide "${leave_out}" "${take_up}" README.md)
keep_platform(guide "<!-- TEXT -->" README.md)
string(REGEX REPLACE "\n\n\n+" "\n\n" guide "${guide}")
string(REGEX REPLACE "^\n+" "" guide "${guide}")
# The guide travels alone, with the program and the manual: a link in it
# would lead nowhere.
string(REGEX MATCHALL "\\]\\([^)]*\\)" links "${guide}")
if(links)
  message(FATAL_ERROR "README.md: the user's guide links to ${links}, which is not shipped; "
                      "name the section or the manual instead, or mark the part as not for users")
endif()

# A manual page from docs/, for this platform, dated as the release, into
# OUTPUT_DIR.
function(write_page name)
  read_text("${SOURCE_DIR}/docs/${name}" page)
  keep_platform(page ".\\\" TEXT" docs/${name})
  string(REGEX REPLACE "^(\\.TH [^ ]+ [^ ]+ )[^ ]+" "\\1${RELEASE_DATE}" page "${page}")
  if(NOT page MATCHES "^\\.TH [^ ]+ [^ ]+ ${RELEASE_DATE} ")
    message(FATAL_ERROR "docs/${name}: no .TH line to date on its first line")
  endif()
  file(WRITE "${OUTPUT_DIR}/${name}" "${page}")
endfunction()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
write_page(vrxport.1)
# The second page: how the data files are kept whole.
write_page(vrxport-safety.7)
if(PLATFORM STREQUAL "linux")
  file(WRITE "${OUTPUT_DIR}/README.md" "${guide}")
  return()
endif()

write_crlf("${OUTPUT_DIR}/README.txt" "${guide}")
read_text("${SOURCE_DIR}/LICENSE" license)
write_crlf("${OUTPUT_DIR}/LICENSE.txt" "${license}")
execute_process(COMMAND "${MANDOC}" -T html -W warning,stop "${OUTPUT_DIR}/vrxport.1"
                OUTPUT_VARIABLE html COMMAND_ERROR_IS_FATAL ANY)
write_crlf("${OUTPUT_DIR}/vrxport.html" "${html}")
# The second page, rendered the same way.
execute_process(COMMAND "${MANDOC}" -T html -W warning,stop "${OUTPUT_DIR}/vrxport-safety.7"
                OUTPUT_VARIABLE html COMMAND_ERROR_IS_FATAL ANY)
write_crlf("${OUTPUT_DIR}/vrxport-safety.html" "${html}")
