// Includes the one header named on the command line; preprocessed with a target's include roots.
#include VELMO_PROBE_HEADER
