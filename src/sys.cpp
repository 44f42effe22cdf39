#include "sys.h"

#include "platform/sim.h"

namespace sys {

namespace io = platform::iokit_av;

DisplayInfo display_info(uint32_t display) {
  // Interim: display n is the n-th port of the machine.
  auto ports = platform::machine_section("ddc", io::default_section()).value("ports", nlohmann::ordered_json::array());
  DisplayInfo info;
  if (display >= 1 && display <= ports.size()) info.location = ports[display - 1].value("location", std::string());
  return info;
}

const PrivateApi& private_api() {
  static const PrivateApi* api = new PrivateApi{io::IOAVServiceCreateWithService, io::IOAVServiceReadI2C,
                                                io::IOAVServiceWriteI2C};
  return *api;
}

std::optional<AvService> AvService::from_proxy(io::io_object_t proxy) {
  const auto& api = private_api();
  if (!api.av_create) return std::nullopt;
  auto ref = api.av_create(io::kCFAllocatorDefault, proxy);
  if (!ref) return std::nullopt;
  return AvService(ref);
}

}  // namespace sys
