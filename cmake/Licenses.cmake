# The licences notice that `kelpford licenses` prints: one section per
# open-source component linked into the program. The list below is the only
# place to edit when a component is added; the texts come from the installed
# Debian packages' copyright files when the program is built.
#
#   kf_license_component(
#     NAME     shown name
#     VERSION  version (empty or 0.0.0: the Debian package's upstream version)
#     PACKAGE  Debian package whose /usr/share/doc/<PACKAGE>/copyright holds the text
#     LICENSE  name of the stand-alone "License:" paragraph to take from that
#              (machine-readable) file; leave out to take the whole file
#     NOTE     optional line printed first
#     HEADER_COMMENT  optional source file whose opening comment is included
#     APPEND   optional files appended whole (e.g. a full licence text the
#              paragraph only points to))
#
#   kf_generate_licenses(OUT_VAR)  adds the build step; OUT_VAR gets the
#                                  generated C++ source.

set(_kf_lic_manifest "")
set(_kf_lic_inputs "")
set(_kf_lic_names "")
set(_kf_lic_count 0)

function(kf_license_component)
  cmake_parse_arguments(A "" "NAME;VERSION;PACKAGE;LICENSE;NOTE;HEADER_COMMENT" "APPEND" ${ARGN})
  set(copyright "/usr/share/doc/${A_PACKAGE}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "licenses: ${copyright} is missing; run scripts/install-deps.sh")
  endif()
  set(version "${A_VERSION}")
  if(version STREQUAL "" OR version STREQUAL "0.0.0")
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${A_PACKAGE}
      OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR version STREQUAL "")
      message(FATAL_ERROR "licenses: no version for ${A_NAME} (dpkg-query ${A_PACKAGE})")
    endif()
    # Upstream part only: drop the epoch, the Debian revision, +dfsg/+ds.
    string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
    string(REGEX REPLACE "-[^-]*$" "" version "${version}")
    string(REGEX REPLACE "[+~](dfsg|ds).*$" "" version "${version}")
  endif()
  set(inputs "${copyright}")
  foreach(f IN LISTS A_APPEND ITEMS ${A_HEADER_COMMENT})
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "licenses: ${f} (for ${A_NAME}) is missing")
    endif()
    list(APPEND inputs "${f}")
  endforeach()

  set(i ${_kf_lic_count})
  string(APPEND _kf_lic_manifest
    "set(C${i}_NAME [==[${A_NAME}]==])\n"
    "set(C${i}_VERSION [==[${version}]==])\n"
    "set(C${i}_COPYRIGHT [==[${copyright}]==])\n"
    "set(C${i}_LICENSE [==[${A_LICENSE}]==])\n"
    "set(C${i}_NOTE [==[${A_NOTE}]==])\n"
    "set(C${i}_HEADER_COMMENT [==[${A_HEADER_COMMENT}]==])\n"
    "set(C${i}_APPEND [==[${A_APPEND}]==])\n")
  math(EXPR n "${i} + 1")
  set(_kf_lic_count ${n} PARENT_SCOPE)
  set(_kf_lic_manifest "${_kf_lic_manifest}" PARENT_SCOPE)
  set(_kf_lic_inputs ${_kf_lic_inputs} ${inputs} PARENT_SCOPE)
  set(_kf_lic_names ${_kf_lic_names} "${A_NAME}" PARENT_SCOPE)
endfunction()

# ---- The components linked into kelpford ------------------------------------

kf_license_component(NAME "Boost" VERSION "${Boost_VERSION}"
  PACKAGE libboost1.81-dev LICENSE "BSL-1.0"
  NOTE "Libraries used: JSON, URL, Context, Asio, Beast.")
kf_license_component(NAME "SQLite" VERSION "${SQLite3_VERSION}"
  PACKAGE libsqlite3-dev LICENSE "public-domain"
  HEADER_COMMENT "${SQLite3_INCLUDE_DIRS}/sqlite3.h")
kf_license_component(NAME "OpenSSL" VERSION "${OPENSSL_VERSION}"
  PACKAGE libssl-dev LICENSE "Apache-2.0"
  APPEND /usr/share/common-licenses/Apache-2.0)
kf_license_component(NAME "libxcrypt" VERSION "${XCRYPT_VERSION}"
  PACKAGE libcrypt-dev
  APPEND /usr/share/common-licenses/LGPL-2.1)
kf_license_component(NAME "RE2" VERSION "${RE2_VERSION}"
  PACKAGE libre2-dev LICENSE "BSD-3-google")
kf_license_component(NAME "CLI11" VERSION "${CLI11_VERSION}"
  PACKAGE libcli11-dev LICENSE "BSD-3-clause")
kf_license_component(NAME "Expat" VERSION "${EXPAT_VERSION_STRING}"
  PACKAGE libexpat1-dev LICENSE "MIT")
kf_license_component(NAME "{fmt}" VERSION "${fmt_VERSION}"
  PACKAGE libfmt-dev LICENSE "Expat with embedded exception")
kf_license_component(NAME "mimalloc" VERSION ""
  PACKAGE libmimalloc-dev LICENSE "MIT")
kf_license_component(NAME "libcurl" VERSION "${CURL_VERSION_STRING}"
  PACKAGE libcurl4-openssl-dev LICENSE "curl")
kf_license_component(NAME "libvips" VERSION "${VIPS_VERSION}"
  PACKAGE libvips-dev LICENSE "LGPL-2.1"
  APPEND /usr/share/common-licenses/LGPL-2.1)
kf_license_component(NAME "libmagic" VERSION "${MAGIC_VERSION}"
  PACKAGE libmagic-dev LICENSE "BSD-2-Clause-alike")
kf_license_component(NAME "libzip" VERSION "${LIBZIP_VERSION}"
  PACKAGE libzip-dev)

# -----------------------------------------------------------------------------

# The names, in order, for the notice's test.
set_property(GLOBAL PROPERTY KF_LICENSE_COMPONENTS "${_kf_lic_names}")

function(kf_generate_licenses out_var)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(manifest "${dir}/licenses_manifest.cmake")
  set(output "${dir}/licenses_notice.cpp")
  set(generator "${PROJECT_SOURCE_DIR}/cmake/GenerateLicenses.cmake")
  # Written only when its content changes, so the notice is regenerated only
  # when a component, a version or an input file changes.
  file(WRITE "${manifest}.tmp" "set(COUNT ${_kf_lic_count})\n${_kf_lic_manifest}")
  file(COPY_FILE "${manifest}.tmp" "${manifest}" ONLY_IF_DIFFERENT)
  file(REMOVE "${manifest}.tmp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUTPUT=${output} -P ${generator}
    DEPENDS "${manifest}" "${generator}" ${_kf_lic_inputs}
    COMMENT "Generating the licences notice"
    VERBATIM)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()
