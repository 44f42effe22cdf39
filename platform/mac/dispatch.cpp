/*
 * Each queue is a CoreFoundation object of its own registered kind that carries its label, so
 * CFRelease frees it like any other object. Creation records the label and can be refused, with
 * both guarded by one mutex.
 */
#include "platform/mac/dispatch.h"

#include <mutex>

#include "platform/mac/dispatch_testing.h"
#include "platform/sim/call_log.h"

namespace platform::dispatch {
namespace {

const CFTypeID kQueueType = cf::register_type();

struct Queue : cf::Object {
  explicit Queue(std::string label) : cf::Object(kQueueType), label(std::move(label)) {}
  std::string label;
};

struct State {
  std::mutex mu;
  CallLog created;
  bool refuse = false;
};

// Allocated once and never destroyed.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::string label(CFTypeRef queue) {
  const auto* q = cf::as<Queue>(queue, kQueueType);
  return q ? q->label : "";
}

std::vector<std::string> created() { return state().created.entries(); }

void set_refuse(bool refuse) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.refuse = refuse;
}

}  // namespace platform::dispatch

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  auto& s = platform::dispatch::state();
  std::lock_guard<std::mutex> g(s.mu);
  // A refused creation records no label.
  if (s.refuse) return nullptr;
  s.created.add(label ? label : "");
  auto* q = new platform::dispatch::Queue(label ? label : "");
  // The pointer is cast back from the cf::Object base, so CFRelease and label() can recover the
  // queue.
  return reinterpret_cast<dispatch_queue_t>(static_cast<const platform::cf::Object*>(q));
}

void dispatch_release(dispatch_queue_t queue) { CFRelease(queue); }
