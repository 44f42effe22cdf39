// Placeholder until the sensor module lands: only the sensor record.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace sysmon {

struct Sensor {
  std::string name;
  double celsius = 0;
  std::string group;
  std::optional<std::pair<double, double>> limit;
};

}  // namespace sysmon
