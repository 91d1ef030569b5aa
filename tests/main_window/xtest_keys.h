// Key chords typed through XTest, as the user's keyboard would type them.
#pragma once

#include <string>
#include <vector>

namespace velmo_test {

// Presses the keys (X key names such as "Control_L", "k") in order and releases them in reverse.
bool type_chord(const std::vector<std::string>& keys);

}  // namespace velmo_test
