// The stand-in's side of iokit_av.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/iokit_av.h"

namespace platform::iokit_av {

// The AV services, for the loader.
std::vector<dl::Export> exports();

// The default "ddc" section of machine.json.
nlohmann::ordered_json default_section();
// Drops all monitor state; the next call reads machine.json again.
void reset();

// One I2C transfer as the bus saw it: for a write the bytes sent, for a read
// the bytes the monitor put into the buffer (empty when it gave nothing).
struct Transfer {
  clock::Instant at;
  bool write = false;
  std::string location;  // the port's framebuffer path
  uint32_t chip = 0;
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
  IOReturn result = 0;
};
// The latest 1000, oldest first.
std::vector<Transfer> transfers();
void clear_transfers();

// Registry objects and AV services currently held by the program.
int open_objects();
int live_services();

// A monitor's VCP entry as the monitor holds it now.
struct Vcp {
  uint16_t value = 0;
  uint16_t max = 0;
  bool supported = true;
};
std::optional<Vcp> monitor_vcp(const std::string& location, uint8_t code);
// Changes a monitor as its own buttons would; false when there is no monitor.
bool set_monitor_vcp(const std::string& location, uint8_t code, Vcp vcp);
// Changes how a monitor behaves ("answers", "silent", ...; io_error for "io_error").
bool set_monitor_behaviour(const std::string& location, const std::string& behaviour, IOReturn io_error = 0);

// Failure switches: the named registry call ("IORegistryEntryGetRegistryEntryID",
// "IORegistryEntryCreateIterator") fails until switched back.
void set_failing(const std::string& call, bool failing);

}  // namespace platform::iokit_av
