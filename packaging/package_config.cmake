# Read by cpack before it makes each package, after any -D given to it: the files' times are those
# of the changelog's newest entry (unless SOURCE_DATE_EPOCH is set already), so that two builds
# give the same bytes, and the debug package belongs to the service's package of its version.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_HELLO_MODEL_SOURCE_DATE_EPOCH}")
endif()
if(NOT CPACK_DEBIAN_PACKAGE_VERSION)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
endif()
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "hello-model (= ${CPACK_DEBIAN_PACKAGE_VERSION})")
