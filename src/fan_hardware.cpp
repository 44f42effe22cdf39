// The daemon's view of the machine: the SMC, the temperature sensors and
// the CPU load with a measuring window of its own.
#include "fan_control.h"
#include "smc.h"
#include "sysmon.h"

namespace helper {
namespace {

class SystemHardware final : public Hardware {
 public:
  std::vector<sysmon::Sensor> read_temps() override { return sysmon::read_temps(); }
  float cpu_load() override { return sysmon::cpu_load(baseline_).total; }
  std::optional<double> read(const std::string& key) override { return smc::read(key); }
  smc::WriteResult write(const std::string& key, double value) override { return smc::write(key, value); }
  void pause(platform::clock::Duration d) override { platform::clock::sleep_for(d); }

 private:
  sysmon::Baseline baseline_;  // the daemon's own measuring window
};

}  // namespace

Hardware& system_hardware() {
  static Hardware* hw = new SystemHardware;
  return *hw;
}

}  // namespace helper
