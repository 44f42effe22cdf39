// Dispatch queues: only what the program asks of them, a labelled serial
// queue handed to system objects that deliver their callbacks on it.
//
//   dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL) -> queue or null
//   dispatch_release(queue)
//
// A queue is a reference-counted object (platform/mac/core_foundation.h): a
// system object that keeps a queue retains it with CFRetain. The stand-in
// runs nothing on the queues; it records the labels asked for and can be
// told to refuse new queues.
#pragma once

#include <string>
#include <vector>

#include "platform/mac/core_foundation.h"

using dispatch_queue_t = const struct DispatchQueueOpaque*;
using dispatch_queue_attr_t = const struct DispatchQueueAttrOpaque*;

inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_release(dispatch_queue_t queue);

namespace platform::dispatch {

// The label of a queue ("" for anything that is not one).
std::string label(CFTypeRef queue);

}  // namespace platform::dispatch
