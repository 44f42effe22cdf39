#include "platform/mac/iokit_av.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "platform/mac/iokit_av_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/display_server.h"
#include "platform/sim/sim.h"
#include "platform/sim/state_file.h"

namespace platform::iokit_av {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr uint32_t kDdcChip = 0x37;       // 7-bit; 0x6E/0x6F on the wire
constexpr uint32_t kHostSubAddress = 0x51;
constexpr uint8_t kWriteAddress = 0x6E;
constexpr uint8_t kReplyChecksumSeed = 0x50;  // replies are checksummed against the host's 0x50

struct Monitor {
  std::string behaviour = "answers";
  int64_t reply_delay_ms = 40;
  int64_t busy_ms = 600;
  int32_t io_error = 0;
  std::map<uint8_t, Vcp> vcp;
  // A reply the monitor has prepared, and when it is ready.
  std::optional<std::vector<uint8_t>> reply;
  clock::Instant reply_ready{};
  clock::Instant busy_until{};
};

struct Entry {
  uint64_t id = 0;
  std::string name;
  std::vector<std::string> classes;  // own class first, then superclasses
  std::vector<std::pair<std::string, std::string>> properties;  // texts only
  std::vector<std::shared_ptr<Entry>> children;
  // For an AV service proxy: its port, whether a service can be made.
  std::string port;
  bool service = false;
};

struct Iterator {
  std::vector<std::shared_ptr<Entry>> order;
  size_t next = 0;
};

using Object = std::variant<std::shared_ptr<Entry>, std::shared_ptr<Iterator>>;

// What the "ddc" section says about one port.
struct Port {
  std::optional<std::string> proxy;
  bool service = true;
};

struct Sim {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, Port> ports;        // by location
  std::map<std::string, Monitor> monitors;  // by location
  // The values machine.json gives, and the version of monitor-state.json
  // the monitors follow.
  std::map<std::string, std::map<uint8_t, uint16_t>> given;
  std::shared_ptr<const Json> applied;
  std::map<std::string, uint64_t> ids;      // registry IDs by entry path, stable for the process
  std::map<io_object_t, Object> objects;
  io_object_t next_handle = 0x1003;
  int services = 0;
  CappedLog<Transfer> log;
  std::set<std::string> failing;
};

Sim& sim() {
  static Sim* s = new Sim;  // leaked: detached threads may use it at exit
  return *s;
}

Json vcp_entry(uint16_t value, uint16_t max) { return Json{{"value", value}, {"max", max}, {"supported", true}}; }

Json default_vcp(uint16_t luminance) {
  return Json{{"0x10", vcp_entry(luminance, 100)}, {"0x12", vcp_entry(75, 100)}, {"0x14", vcp_entry(6, 11)},
              {"0x16", vcp_entry(50, 100)},        {"0x18", vcp_entry(50, 100)}, {"0x1A", vcp_entry(50, 100)},
              {"0x60", vcp_entry(15, 18)},         {"0xD6", vcp_entry(1, 5)}};
}

Json monitor_json(const char* behaviour, uint16_t luminance) {
  return Json{{"behaviour", behaviour}, {"reply_delay_ms", 40}, {"busy_ms", 600},
              {"io_error", 0},          {"vcp", default_vcp(luminance)}};
}

// ---- reading the "ddc" section: an entry or field of the wrong type or out
// of range loses only itself (a field reads as absent, an entry is passed
// over), as the other sections of machine.json are read ----

const Json* field(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const Json& entry, const char* key) {
  const Json* v = field(entry, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag_field(const Json& entry, const char* key) {
  const Json* v = field(entry, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// An integer within lo..hi (hi not negative).
std::optional<int64_t> integer_field(const Json& entry, const char* key, int64_t lo, int64_t hi) {
  const Json* v = field(entry, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(hi) || static_cast<int64_t>(n) < lo) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  const int64_t n = v->get<int64_t>();
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// A VCP code as the section writes it ("0x10", or decimal); none for a key
// that is no code of one byte.
std::optional<uint8_t> code_of_key(const std::string& key) {
  const bool hex = key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X');
  const char* first = key.data() + (hex ? 2 : 0);
  const char* last = key.data() + key.size();
  unsigned code = 0;
  const auto [end, ec] = std::from_chars(first, last, code, hex ? 16 : 10);
  if (ec != std::errc() || end != last || code > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(code);
}

Monitor read_monitor(const Json& m) {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  Monitor mon;
  mon.behaviour = text_field(m, "behaviour").value_or(mon.behaviour);
  mon.reply_delay_ms = integer_field(m, "reply_delay_ms", 0, kNever).value_or(mon.reply_delay_ms);
  mon.busy_ms = integer_field(m, "busy_ms", 0, kNever).value_or(mon.busy_ms);
  // An IOReturn, written signed or as its unsigned 32 bits (0xE00002BC).
  if (auto e = integer_field(m, "io_error", std::numeric_limits<int32_t>::min(), UINT32_MAX)) {
    mon.io_error = static_cast<int32_t>(static_cast<uint32_t>(*e));
  }
  const Json* vcp = field(m, "vcp");
  if (!vcp || !vcp->is_object()) return mon;
  for (const auto& [key, v] : vcp->items()) {
    const auto code = code_of_key(key);
    if (!code || !v.is_object()) continue;
    Vcp e;
    e.value = static_cast<uint16_t>(integer_field(v, "value", 0, 0xFFFF).value_or(e.value));
    e.max = static_cast<uint16_t>(integer_field(v, "max", 0, 0xFFFF).value_or(e.max));
    e.supported = flag_field(v, "supported").value_or(e.supported);
    mon.vcp[*code] = e;
  }
  return mon;
}

// Splits "IOService:/a/b/c" into {"a", "b", "c"}.
std::vector<std::string> path_parts(const std::string& location) {
  std::vector<std::string> parts;
  std::string rest = location;
  if (auto colon = rest.find(":/"); colon != std::string::npos) rest = rest.substr(colon + 2);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// ---- monitor-state.json: the values the monitors keep ----

std::string code_key(uint8_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", code);
  return buf;
}

// The file's shape: anything else is a damaged file, set aside whole. A
// monitor's entry that is no object, or a value that is no 16-bit number,
// is passed over where it is read: it loses only itself.
bool kept_shape(const Json& doc) {
  auto monitors = doc.find("monitors");
  return monitors != doc.end() && monitors->is_object();
}

bool value_ok(const Json& v) { return v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFF; }

StateFile& kept_file() {
  static auto* f = new StateFile("monitor-state.json", Json{{"monitors", Json::object()}}, kept_shape);  // never destroyed
  return *f;
}

// Puts the values of `doc`, a version of monitor-state.json, on the
// monitors, over the given ones, and marks it followed: a version is
// marked only once its values are in force. Holds s.mu.
void apply_kept(Sim& s, std::shared_ptr<const Json> doc) {
  const Json& monitors = (*doc)["monitors"];
  for (auto& [location, m] : s.monitors) {
    const auto given = s.given.find(location);
    const auto kept = monitors.find(location);
    for (auto& [code, vcp] : m.vcp) {
      if (given != s.given.end()) {
        if (auto g = given->second.find(code); g != given->second.end()) vcp.value = g->second;
      }
      if (kept == monitors.end() || !kept->is_object() || !vcp.supported) continue;
      // Kept as the monitor held it: a set request is brought within the
      // maximum before it is kept, and a value the monitor was given from
      // outside (set_monitor_vcp) stays what it was given, however often the
      // file is followed.
      if (auto v = kept->find(code_key(code)); v != kept->end() && value_ok(*v)) vcp.value = v->get<uint16_t>();
    }
  }
  s.applied = std::move(doc);
}

// Follows monitor-state.json when another process changed it. Holds s.mu.
void follow_kept(Sim& s) {
  auto doc = kept_file().read();
  if (doc != s.applied) apply_kept(s, std::move(doc));
}

// Keeps a value a monitor was set to; false when it cannot be written. The
// edit reads the file again under its lock, so the version it leaves may
// hold values another process set since this one last followed it: all of
// them are put on the monitors, this one's with them.
bool keep_value(Sim& s, const std::string& location, uint8_t code, uint16_t value) {
  std::shared_ptr<const Json> version;
  const bool kept = kept_file().edit(
      [&](Json& doc) {
        Json& codes = doc["monitors"][location];
        if (!codes.is_object()) codes = Json::object();
        if (codes.contains(code_key(code)) && codes[code_key(code)] == value) return false;
        codes[code_key(code)] = value;
        return true;
      },
      &version);
  if (kept && version) apply_kept(s, std::move(version));
  return kept;
}

// Reads the "ddc" section once.
void load(Sim& s) {
  if (s.loaded) {
    follow_kept(s);
    return;
  }
  s.loaded = true;
  s.ports.clear();
  s.monitors.clear();
  s.given.clear();
  s.applied.reset();
  const Json section = machine_section("ddc", default_section());
  const Json* ports = section.is_object() ? field(section, "ports") : nullptr;
  if (ports && ports->is_array()) {
    for (const Json& port : *ports) {
      // An entry that names no port is passed over.
      const auto location = port.is_object() ? text_field(port, "location") : std::nullopt;
      if (!location) continue;
      Port p;
      p.proxy = text_field(port, "proxy");
      p.service = flag_field(port, "service").value_or(p.service);
      s.ports[*location] = p;
      if (const Json* m = field(port, "monitor"); m && m->is_object()) s.monitors[*location] = read_monitor(*m);
    }
  }
  for (const auto& [location, m] : s.monitors) {
    for (const auto& [code, vcp] : m.vcp) s.given[location][code] = vcp.value;
  }
  follow_kept(s);
}

class Tree {
 public:
  explicit Tree(Sim& s) : s_(s), root_(make("", "Root", {"IORegistryEntry"})) {}

  std::shared_ptr<Entry> root() const { return root_; }

  // The framebuffer at `location` with its parents, and the port's proxy
  // as a later sibling subtree, so that a recursive walk meets the
  // framebuffer first.
  std::shared_ptr<Entry> add_port(const std::string& location, const Port& port) {
    auto parts = path_parts(location);
    if (parts.empty()) return nullptr;
    std::shared_ptr<Entry> parent = root_;
    std::string key;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      key += "/" + parts[i];
      std::shared_ptr<Entry> found;
      for (auto& c : parent->children)
        if (c->name == parts[i]) found = c;
      if (!found) {
        found = make(key, parts[i], {"IOService", "IORegistryEntry"});
        parent->children.push_back(found);
      }
      parent = found;
    }
    auto fb = make(location, parts.back(), {"IOMobileFramebufferShim", "IOMobileFramebuffer", "IOService",
                                            "IORegistryEntry"});
    parent->children.push_back(fb);
    if (port.proxy) {
      auto holder = make(key + "/dcpav-service-proxy", "dcpav-service-proxy", {"IOService", "IORegistryEntry"});
      auto av = make(key + "/dcpav-service-proxy/DCPAVServiceProxy", "DCPAVServiceProxy",
                     {"DCPAVServiceProxy", "IOService", "IORegistryEntry"});
      av->properties.emplace_back("Location", *port.proxy);
      av->port = location;
      av->service = port.service;
      holder->children.push_back(av);
      parent->children.push_back(holder);
    }
    return fb;
  }

 private:
  // Registry IDs look like the system's: large, distinct, stable per path.
  std::shared_ptr<Entry> make(const std::string& key, std::string name, std::vector<std::string> classes) {
    auto e = std::make_shared<Entry>();
    auto [it, added] = s_.ids.emplace(key, 0);
    if (added) it->second = 0x100000300 + 0x10 * s_.ids.size();
    e->id = it->second;
    e->name = std::move(name);
    e->classes = std::move(classes);
    return e;
  }

  Sim& s_;
  std::shared_ptr<Entry> root_;
};

// The registry as the display server's displays make it now. Holds s.mu.
// Returns the framebuffer at `location` through `found`, when asked.
std::shared_ptr<Entry> build(Sim& s, const std::string* location = nullptr,
                             std::shared_ptr<Entry>* found = nullptr) {
  load(s);
  Tree tree(s);
  for (const auto& d : display_server::displays()) {
    if (!d.location) continue;
    Port port;
    if (auto it = s.ports.find(*d.location); it != s.ports.end()) {
      port = it->second;
    } else {
      port.proxy = d.builtin ? "Embedded" : "External";
    }
    auto fb = tree.add_port(*d.location, port);
    if (found && location && *location == *d.location) *found = fb;
  }
  return tree.root();
}

io_object_t add_object(Sim& s, Object o) {
  io_object_t h = s.next_handle++;
  s.objects[h] = std::move(o);
  return h;
}

std::shared_ptr<Entry> entry_of(Sim& s, io_object_t h) {
  auto it = s.objects.find(h);
  if (it == s.objects.end()) return nullptr;
  if (auto* e = std::get_if<std::shared_ptr<Entry>>(&it->second)) return *e;
  return nullptr;
}

void preorder(const std::shared_ptr<Entry>& e, std::vector<std::shared_ptr<Entry>>& out) {
  for (auto& c : e->children) {
    out.push_back(c);
    preorder(c, out);
  }
}

}  // namespace

// An I2C service: a CoreFoundation object, released with CFRelease.
struct AvServiceObject : cf::Object {
  explicit AvServiceObject(std::string location) : cf::Object(type()), location(std::move(location)) {
    std::lock_guard<std::mutex> g(sim().mu);
    ++sim().services;
  }
  ~AvServiceObject() override {
    std::lock_guard<std::mutex> g(sim().mu);
    --sim().services;
  }
  static CFTypeID type() {
    static const CFTypeID id = cf::register_type();
    return id;
  }
  std::string location;
};

namespace {

// The monitor's answer to one well-formed request it accepted; false when
// it was a set whose value could not be kept (nothing changed then).
bool handle_request(Sim& s, const std::string& location, Monitor& m, const std::vector<uint8_t>& data,
                    clock::Instant now) {
  uint8_t opcode = data[0];
  if (opcode == 0x01 && data.size() == 2) {  // get VCP feature
    uint8_t code = data[1];
    std::vector<uint8_t> r(11, 0);
    r[0] = kWriteAddress;
    r[1] = 0x88;
    r[2] = m.behaviour == "wrong_opcode" ? 0xE3 : 0x02;
    r[4] = code;
    auto it = m.vcp.find(code);
    if (it == m.vcp.end() || !it->second.supported) {
      r[3] = 0x01;  // unsupported VCP code
    } else {
      r[5] = 0x00;  // set parameter
      r[6] = static_cast<uint8_t>(it->second.max >> 8);
      r[7] = static_cast<uint8_t>(it->second.max);
      r[8] = static_cast<uint8_t>(it->second.value >> 8);
      r[9] = static_cast<uint8_t>(it->second.value);
    }
    uint8_t chk = kReplyChecksumSeed;
    for (int i = 0; i < 10; ++i) chk ^= r[i];
    r[10] = chk;
    if (m.behaviour == "short") r.resize(4);  // cut off before the VCP code
    m.reply = std::move(r);
    m.reply_ready = clock::saturating_add(now, std::chrono::milliseconds(m.reply_delay_ms));
  } else if (opcode == 0x03 && data.size() == 4) {  // set VCP feature
    uint8_t code = data[1];
    auto it = m.vcp.find(code);
    if (it == m.vcp.end() || !it->second.supported) return true;
    uint16_t value = static_cast<uint16_t>((data[2] << 8) | data[3]);
    // Monitors keep a value within the range they report.
    if (it->second.max && value > it->second.max) value = it->second.max;
    if (!keep_value(s, location, code, value)) return false;
    if (code == 0x14) m.busy_until = clock::saturating_add(now, std::chrono::milliseconds(m.busy_ms));
  }
  return true;
}

Monitor* monitor_of(Sim& s, const AvServiceObject* svc) {
  auto it = s.monitors.find(svc->location);
  return it == s.monitors.end() ? nullptr : &it->second;
}

const AvServiceObject* service_of(IOAVServiceRef ref) { return cf::as<AvServiceObject>(ref, AvServiceObject::type()); }

}  // namespace

Json default_section() {
  return Json{
      {"ports", Json::array({
                    Json{{"location", "IOService:/sim/dcp@0/disp0/display0"},
                         {"proxy", "Embedded"},
                         {"service", true},
                         {"monitor", nullptr}},
                    Json{{"location", "IOService:/sim/dcpext@1/dp0/display0"},
                         {"proxy", "External"},
                         {"service", true},
                         {"monitor", monitor_json("answers", 50)}},
                    Json{{"location", "IOService:/sim/dcpext@2/hdmi0/display0"},
                         {"proxy", "External"},
                         {"service", true},
                         {"monitor", monitor_json("silent", 50)}},
                })}};
}

void reset() {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  s.loaded = false;
  s.ports.clear();
  s.monitors.clear();
  s.given.clear();
  s.applied.reset();
}

io_registry_entry_t IORegistryEntryCopyFromPath(mach_port_t, CFStringRef path) {
  const std::string location = cf::text(path);
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  std::shared_ptr<Entry> fb;
  build(s, &location, &fb);
  return fb ? add_object(s, fb) : 0;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* id) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  auto e = entry_of(s, entry);
  if (!e || !id) return kIOReturnBadArgument;
  if (s.failing.count("IORegistryEntryGetRegistryEntryID")) return kIOReturnError;
  *id = e->id;
  return kIOReturnSuccess;
}

io_registry_entry_t IORegistryGetRootEntry(mach_port_t) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  return add_object(s, build(s));
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, uint32_t options,
                                            io_iterator_t* iterator) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  auto e = entry_of(s, entry);
  if (!e || !iterator || !plane || std::strcmp(plane, kIOServicePlane) != 0) return kIOReturnBadArgument;
  if (s.failing.count("IORegistryEntryCreateIterator")) return kIOReturnNoDevice;
  auto it = std::make_shared<Iterator>();
  if (options & kIORegistryIterateRecursively) {
    preorder(e, it->order);
  } else {
    it->order = e->children;
  }
  *iterator = add_object(s, it);
  return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  auto found = s.objects.find(iterator);
  if (found == s.objects.end()) return 0;
  auto* it = std::get_if<std::shared_ptr<Iterator>>(&found->second);
  if (!it || (*it)->next >= (*it)->order.size()) return 0;
  auto e = (*it)->order[(*it)->next++];
  return add_object(s, e);
}

bool IOObjectConformsTo(io_object_t object, const char* class_name) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  auto e = entry_of(s, object);
  if (!e || !class_name) return false;
  for (auto& c : e->classes)
    if (c == class_name) return true;
  return false;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  auto e = entry_of(s, entry);
  if (!e) return kIOReturnBadArgument;
  std::snprintf(name, sizeof(io_name_t), "%s", e->name.c_str());
  return kIOReturnSuccess;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
  const std::string name = cf::text(key);
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  auto e = entry_of(s, entry);
  if (!e) return nullptr;
  for (const auto& [k, v] : e->properties)
    if (k == name) return cf::make_string(v);
  return nullptr;
}

kern_return_t IOObjectRelease(io_object_t object) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  return s.objects.erase(object) ? kIOReturnSuccess : kIOReturnBadArgument;
}

namespace {

IOAVServiceRef IOAVServiceCreateWithService(CFAllocatorRef, io_object_t service) {
  std::string location;
  {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.mu);
    auto e = entry_of(s, service);
    if (!e || e->port.empty() || !e->service) return nullptr;
    for (const auto& [k, v] : e->properties)
      if (k == "Location" && v != "External") return nullptr;
    location = e->port;
  }
  return static_cast<cf::Object*>(new AvServiceObject(location));
}

IOReturn IOAVServiceWriteI2C(IOAVServiceRef ref, uint32_t chip_address, uint32_t offset, void* buffer,
                             uint32_t length) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  const AvServiceObject* service = service_of(ref);
  if (!service || (!buffer && length)) return kIOReturnBadArgument;
  const clock::Instant now = clock::now();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  Transfer t{now, true, service->location, chip_address, offset, std::vector<uint8_t>(bytes, bytes + length), 0};
  load(s);
  Monitor* m = monitor_of(s, service);
  if (!m || chip_address != kDdcChip) {
    t.result = kIOReturnNoDevice;  // nobody acknowledges the address
  } else if (m->behaviour == "io_error") {
    t.result = m->io_error;
  } else if (m->behaviour != "silent" && now >= m->busy_until && offset == kHostSubAddress && length >= 3) {
    // Length byte, data, checksum over the address bytes and the datagram.
    const size_t n = bytes[0] & 0x7F;
    uint8_t chk = kWriteAddress ^ static_cast<uint8_t>(offset);
    for (uint32_t i = 0; i + 1 < length; ++i) chk ^= bytes[i];
    if ((bytes[0] & 0x80) && n + 2 == length && chk == bytes[length - 1] && n >= 1) {
      if (!handle_request(s, service->location, *m, std::vector<uint8_t>(bytes + 1, bytes + 1 + n), now)) {
        t.result = kIOReturnError;
      }
    }
  }
  const IOReturn result = t.result;
  s.log.add(std::move(t));
  return result;
}

IOReturn IOAVServiceReadI2C(IOAVServiceRef ref, uint32_t chip_address, uint32_t offset, void* buffer,
                            uint32_t length) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  const AvServiceObject* service = service_of(ref);
  if (!service || (!buffer && length)) return kIOReturnBadArgument;
  const clock::Instant now = clock::now();
  Transfer t{now, false, service->location, chip_address, offset, {}, 0};
  Monitor* m = monitor_of(s, service);
  if (!m || chip_address != kDdcChip) {
    t.result = kIOReturnNoDevice;
  } else if (m->behaviour == "io_error") {
    t.result = m->io_error;
  } else if (m->reply && now >= m->reply_ready && now >= m->busy_until && offset == kHostSubAddress) {
    // A reply is read once; reading too early gives nothing and keeps it.
    auto& r = *m->reply;
    size_t n = std::min<size_t>(r.size(), length);
    std::memcpy(buffer, r.data(), n);
    t.bytes.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    m->reply.reset();
  }
  const IOReturn result = t.result;
  s.log.add(std::move(t));
  return result;
}

}  // namespace

std::vector<dl::Export> exports() {
  return {
      {kImage, "IOAVServiceCreateWithService", reinterpret_cast<void*>(&IOAVServiceCreateWithService)},
      {kImage, "IOAVServiceReadI2C", reinterpret_cast<void*>(&IOAVServiceReadI2C)},
      {kImage, "IOAVServiceWriteI2C", reinterpret_cast<void*>(&IOAVServiceWriteI2C)},
  };
}

std::vector<Transfer> transfers() { return sim().log.entries(); }

void clear_transfers() { sim().log.clear(); }

int open_objects() {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  return static_cast<int>(s.objects.size());
}

int live_services() {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  return s.services;
}

std::optional<Vcp> monitor_vcp(const std::string& location, uint8_t code) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  load(s);
  auto m = s.monitors.find(location);
  if (m == s.monitors.end()) return std::nullopt;
  auto v = m->second.vcp.find(code);
  if (v == m->second.vcp.end()) return std::nullopt;
  return v->second;
}

bool set_monitor_vcp(const std::string& location, uint8_t code, Vcp vcp) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  load(s);
  auto m = s.monitors.find(location);
  if (m == s.monitors.end()) return false;
  if (!keep_value(s, location, code, vcp.value)) return false;
  m->second.vcp[code] = vcp;
  return true;
}

bool set_monitor_behaviour(const std::string& location, const std::string& behaviour, IOReturn io_error) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  load(s);
  auto m = s.monitors.find(location);
  if (m == s.monitors.end()) return false;
  m->second.behaviour = behaviour;
  m->second.io_error = io_error;
  return true;
}

void set_failing(const std::string& call, bool failing) {
  Sim& s = sim();
  std::lock_guard<std::mutex> g(s.mu);
  if (failing) {
    s.failing.insert(call);
  } else {
    s.failing.erase(call);
  }
}

}  // namespace platform::iokit_av
