set(VELMO_TEST_LIBS velmo::x11 velmo::httplib velmo_x11_key_grab)
# The colour-scheme tests change what every program on the test desktop's session bus sees, and
# the dialog tests press keys into it: these tests take turns.
set(VELMO_TEST_PROPERTIES RESOURCE_LOCK velmo_desktop_app)
