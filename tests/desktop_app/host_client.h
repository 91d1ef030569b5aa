// Talking to the test host (tests/desktop_app/host): its window states and the reports its pages
// send with the command "test_report".
#pragma once

#include "process.h"

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace velmo_test {

struct WindowState {
  bool exists = false;
  bool visible = false;
  int width = 0, height = 0;
  unsigned long xid = 0;
};

inline WindowState query(Child& host, const std::string& label = "main") {
  auto from = host.line_count();
  host.send("query " + label);
  auto line = host.wait_prefix("HOST window " + label, std::chrono::seconds(10), from);
  WindowState s;
  if (!line) return s;
  std::smatch m;
  std::regex re("visible=(\\d) width=(\\d+) height=(\\d+) xid=(\\d+)");
  if (std::regex_search(*line, m, re)) {
    s.exists = true;
    s.visible = m[1] == "1";
    s.width = std::stoi(m[2]);
    s.height = std::stoi(m[3]);
    s.xid = std::stoul(m[4]);
  }
  return s;
}

// The value of the next report `name` from `window`, from output line `from` on.
inline nlohmann::json report(Child& host, const std::string& window, const std::string& name,
                             std::size_t from = 0) {
  auto prefix = "HOST report " + window + " " + name + " ";
  auto line = host.wait_prefix(prefix, std::chrono::seconds(20), from);
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(line->substr(prefix.size()), nullptr, false);
}

}  // namespace velmo_test
