# Read by cpack before it builds the packages. A build without the provider's package-signing
# key trusts a key made in its build tree, whose private half anyone with the tree has: its
# packages are test builds, made only when asked for by name, and saying so in their
# description.
if(DEFINED VESK_TEST_SIGNING_KEY)
  set(CPACK_VESK_TEST_SIGNING_KEY ${VESK_TEST_SIGNING_KEY})
endif()
if(CPACK_VESK_TRUSTS_TEST_KEY)
  if(NOT CPACK_VESK_TEST_SIGNING_KEY)
    message(FATAL_ERROR
      "A release package needs VESK_UPDATE_SIGNING_KEY, the provider's package-signing public "
      "key: this build trusts a test key made in its build tree. Configure with "
      "-DVESK_UPDATE_SIGNING_KEY=<base64 of its DER SubjectPublicKeyInfo>, or make a test "
      "package with -DVESK_TEST_SIGNING_KEY=ON (or cpack -D VESK_TEST_SIGNING_KEY=ON).")
  endif()
  string(APPEND CPACK_DEBIAN_CLIENT_DESCRIPTION "
.
This is a test build: its self-updates trust a package-signing key made in its
build tree, not the provider's.")
endif()
