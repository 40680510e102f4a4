# Build step behind cmake/Licenses.cmake: reads the manifest written at
# configure time and the packages' copyright files, and writes a C++ source
# defining kelpford::licenses::Notice().
#
#   cmake -DMANIFEST=licenses_manifest.cmake -DOUTPUT=licenses_notice.cpp -P GenerateLicenses.cmake
#
# Only string operations are used on file texts (no list operations), so
# semicolons and brackets in them survive.

cmake_minimum_required(VERSION 3.25)
include("${MANIFEST}")

# Repeats a regex replacement until the text no longer changes (for patterns
# whose matches can overlap, such as consecutive lines).
function(_replace_all regex replacement var)
  set(text "${${var}}")
  while(TRUE)
    string(REGEX REPLACE "${regex}" "${replacement}" next "${text}")
    if(next STREQUAL text)
      break()
    endif()
    set(text "${next}")
  endwhile()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# A machine-readable copyright file, with every whitespace-only line made
# empty, framed by blank lines so that each paragraph is "\n\n...\n\n".
function(_read_dep5 file var)
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  _replace_all("\n[ \t]+\n" "\n\n" text)
  set(${var} "\n\n${text}\n\n" PARENT_SCOPE)
endfunction()

# The paragraph whose first line is exactly `first_line`, or "" if none.
function(_paragraph text first_line var)
  string(FIND "${text}" "\n\n${first_line}\n" start)
  if(start EQUAL -1)
    set(${var} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR start "${start} + 2")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "\n\n" end)
  string(SUBSTRING "${rest}" 0 ${end} para)
  set(${var} "${para}" PARENT_SCOPE)
endfunction()

# Text after the first line.
function(_drop_first_line text var)
  string(FIND "${text}" "\n" nl)
  if(nl EQUAL -1)
    set(${var} "" PARENT_SCOPE)
  else()
    math(EXPR nl "${nl} + 1")
    string(SUBSTRING "${text}" ${nl} -1 rest)
    set(${var} "${rest}" PARENT_SCOPE)
  endif()
endfunction()

# The text of a "License: NAME" field: a stand-alone paragraph, or else the
# field inside a Files paragraph (its indented continuation lines).
# Continuation lines lose their leading space, " ." lines become empty lines.
function(_license_text text name var)
  _paragraph("${text}" "License: ${name}" para)
  if(NOT para STREQUAL "")
    _drop_first_line("${para}" body)
  else()
    string(REGEX MATCH "\nLicense: ${name}\n( [^\n]*\n)+" field "${text}")
    if(field STREQUAL "")
      message(FATAL_ERROR "licenses: no 'License: ${name}' paragraph or field with text")
    endif()
    string(STRIP "${field}" field)
    _drop_first_line("${field}" body)
    set(body " ${body}")
  endif()
  string(REPLACE "\n" "\n\n" body "\n${body}\n")
  string(REPLACE "\n " "\n" body "${body}")
  string(REPLACE "\n.\n" "\n\n" body "${body}")
  string(REPLACE "\n\n" "\n" body "${body}")
  string(STRIP "${body}" body)
  set(${var} "${body}" PARENT_SCOPE)
endfunction()

# The holders named by the "Files: *" paragraph's Copyright field, one per
# line after "Copyright:", or "" when the file has no such paragraph.
function(_copyright_holders text var)
  _paragraph("${text}" "Files: *" para)
  set(out "")
  if(NOT para STREQUAL "")
    string(REGEX MATCH "\nCopyright:[^\n]*(\n[ \t][^\n]*)*" field "\n${para}")
    if(NOT field STREQUAL "")
      string(SUBSTRING "${field}" 11 -1 field)
      string(REGEX REPLACE "\n[ \t]+" "\n" field "${field}")
      string(STRIP "${field}" field)
    endif()
    if(NOT field STREQUAL "")
      string(REPLACE "\n" "\n  " field "${field}")
      set(out "Copyright:\n  ${field}")
    endif()
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The opening comment of a C source, up to its first line of stars, with the
# comment markers removed.
function(_header_comment file var)
  file(READ "${file}" text LIMIT 8192)
  string(FIND "${text}" "\n****" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "licenses: no opening comment in ${file}")
  endif()
  string(SUBSTRING "${text}" 0 ${end} text)
  _drop_first_line("${text}" text)
  string(REPLACE "\n** " "\n" text "\n${text}")
  string(REPLACE "\n**" "\n" text "${text}")
  string(STRIP "${text}" text)
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(notice [=[Open-source components in kelpford
==================================

kelpford is built from its own code and the open-source components listed
below, each used under the licence that follows its name. The texts are those
shipped with the Debian packages the program was built against.
]=])

math(EXPR last "${COUNT} - 1")
foreach(i RANGE 0 ${last})
  set(heading "${C${i}_NAME} ${C${i}_VERSION}")
  string(LENGTH "${heading}" len)
  string(REPEAT "-" ${len} dashes)
  if(C${i}_LICENSE STREQUAL "")
    file(READ "${C${i}_COPYRIGHT}" whole)
    string(REPLACE "\r" "" whole "${whole}")
    set(body "${whole}")
  else()
    _read_dep5("${C${i}_COPYRIGHT}" dep5)
    _copyright_holders("${dep5}" holders)
    if(NOT holders STREQUAL "")
      set(body "${holders}\n\n")
    else()
      set(body "")
    endif()
    _license_text("${dep5}" "${C${i}_LICENSE}" lic)
    string(APPEND body "${lic}")
  endif()
  if(NOT C${i}_HEADER_COMMENT STREQUAL "")
    _header_comment("${C${i}_HEADER_COMMENT}" comment)
    string(APPEND body "\n\n${comment}")
  endif()
  foreach(f IN LISTS C${i}_APPEND)
    file(READ "${f}" extra)
    string(REPLACE "\r" "" extra "${extra}")
    string(APPEND body "\n\n${extra}")
  endforeach()
  if(NOT C${i}_NOTE STREQUAL "")
    set(body "${C${i}_NOTE}\n\n${body}")
  endif()
  string(REGEX REPLACE "[ \t]+\n" "\n" body "${body}")
  string(STRIP "${body}" body)
  string(APPEND notice "\n\n${heading}\n${dashes}\n\n${body}\n")
endforeach()

# As C++ string literals, one per line.
set(lit "${notice}")
string(REPLACE "\\" "\\\\" lit "${lit}")
string(REPLACE "\"" "\\\"" lit "${lit}")
string(REPLACE "?" "\\?" lit "${lit}")
string(REPLACE "\t" "\\t" lit "${lit}")
string(REGEX REPLACE "\n$" "" lit "${lit}")
string(REPLACE "\n" "\\n\"\n    \"" lit "${lit}")

file(WRITE "${OUTPUT}.tmp" "// Generated by cmake/GenerateLicenses.cmake; do not edit.
#include \"kelpford/licenses/licenses.h\"

namespace kelpford::licenses {

std::string_view Notice() {
  static constexpr std::string_view kNotice =
    \"${lit}\\n\";
  return kNotice;
}

}  // namespace kelpford::licenses
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
