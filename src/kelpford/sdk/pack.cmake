# Packs the JavaScript package: copies FILES from SRC into STAGE/package with
# the version VERSION written into package.json and index.js, then makes the
# tarball OUT with tar and gzip, byte for byte the same on every build.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/package)
foreach(f IN LISTS FILES)
  file(READ ${SRC}/${f} text)
  if(f STREQUAL "package.json")
    string(REGEX REPLACE "\"version\": \"[^\"]*\"" "\"version\": \"${VERSION}\"" text "${text}")
  elseif(f STREQUAL "index.js")
    string(REPLACE "export const version = '0.0.0-dev';" "export const version = '${VERSION}';" text "${text}")
  endif()
  file(WRITE ${STAGE}/package/${f} "${text}")
endforeach()
execute_process(
  COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --mode=u+rw,go+r,go-w -cf - package
  COMMAND gzip -9n
  WORKING_DIRECTORY ${STAGE}
  OUTPUT_FILE ${OUT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing the tidewell package failed: ${rc}")
endif()
