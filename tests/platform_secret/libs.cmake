# The keyring tests clear and look up the one master-key item of the test desktop's keyring: never
# two of them at once.
set(VELMO_TEST_PROPERTIES RESOURCE_LOCK keyring)
