/*
 * Implements the simulated CoreFoundation. Each kind is an Object subclass with a type id and an
 * atomic reference count, made through the make_ functions and handed out as an opaque reference
 * to its Object base. CFRelease deletes an object on its last release, and arrays and dictionaries
 * release what they own when destroyed, so a whole tree goes with its root. A global count of live
 * objects rises in every constructor and falls in every destructor except an immortal one's;
 * interned constant strings are immortal and are taken off the count. Typed reads go through as<>
 * with the expected id and give null, 0 or false when it yields nothing.
 */
#include "core_foundation.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace platform::cf {
namespace {

std::atomic<long> g_live{0};
// Registered kinds start at 100, clear of the fixed ids 1 to 4 below.
std::atomic<CFTypeID> g_next_type{100};

// Fixed ids, so that constant strings made during static initialisation
// carry the right type.
constexpr CFTypeID kString = 1;
constexpr CFTypeID kNumber = 2;
constexpr CFTypeID kArray = 3;
constexpr CFTypeID kDictionary = 4;

struct String : Object {
  explicit String(std::string_view t) : Object(kString), text(t) {}
  std::string text;
};

// integral says whether i holds the exact value; d always carries the value as a double, so float
// reads go through d.
struct Number : Object {
  Number(bool integral, int64_t i, double d) : Object(kNumber), integral(integral), i(i), d(d) {}
  bool integral;
  int64_t i;
  double d;
};

// Takes over the caller's reference to each item and releases each one when destroyed.
struct Array : Object {
  explicit Array(std::vector<CFTypeRef> items) : Object(kArray), items(std::move(items)) {}
  ~Array() override {
    for (CFTypeRef item : items) CFRelease(item);
  }
  std::vector<CFTypeRef> items;
};

struct Dictionary : Object {
  // Makes a fresh key string for each name, which the dictionary owns, and takes over the caller's
  // reference to each value; keys and values share an index in the given order. A repeated name is
  // kept twice, and lookups find the first.
  explicit Dictionary(std::vector<std::pair<std::string, CFTypeRef>> owned) : Object(kDictionary) {
    for (auto& [key, value] : owned) {
      keys.push_back(make_string(key));
      values.push_back(value);
    }
  }
  ~Dictionary() override {
    for (CFTypeRef k : keys) CFRelease(k);
    for (CFTypeRef v : values) CFRelease(v);
  }
  std::vector<CFTypeRef> keys;
  std::vector<CFTypeRef> values;
};

// Writes v as T only when it fits T's range and otherwise leaves out untouched; 3000000000 does
// not fit int32_t, so this returns false and writes nothing.
template <typename T>
bool store_integer(int64_t v, void* out) {
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  T t = static_cast<T>(v);
  std::memcpy(out, &t, sizeof t);
  return true;
}

}  // namespace

// Every object counts itself live when built. An immortal one is not uncounted when destroyed, so
// whoever makes an object immortal takes it off the count, as CFStringMakeConstant does.
Object::Object(CFTypeID type) : type_(type) { ++g_live; }
Object::~Object() {
  if (!immortal_) --g_live;
}

// Relaxed is enough, since the caller already holds a reference and the object cannot go away
// meanwhile.
void Object::retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }

// True only for the release that takes the count from 1 to 0, so exactly one caller deletes.
// acq_rel orders the other holders' earlier writes before that delete. Immortal objects never
// report a last release.
bool Object::release() const {
  if (immortal_) return false;
  return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

CFTypeID register_type() { return g_next_type.fetch_add(1); }

CFStringRef make_string(std::string_view utf8) {
  // Cast through Object* so the opaque reference points at the base that CFRetain and CFRelease
  // cast back to.
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(new String(utf8)));
}

CFNumberRef make_number(double value) {
  return reinterpret_cast<CFNumberRef>(static_cast<Object*>(new Number(false, 0, value)));
}

CFNumberRef make_int(int64_t value) {
  return reinterpret_cast<CFNumberRef>(static_cast<Object*>(new Number(true, value, static_cast<double>(value))));
}

CFArrayRef make_array(std::vector<CFTypeRef> owned) {
  return reinterpret_cast<CFArrayRef>(static_cast<Object*>(new Array(std::move(owned))));
}

CFDictionaryRef make_dictionary(std::vector<std::pair<std::string, CFTypeRef>> owned) {
  return reinterpret_cast<CFDictionaryRef>(static_cast<Object*>(new Dictionary(std::move(owned))));
}

std::string text(CFStringRef string) {
  const auto* s = as<String>(string, kString);
  return s ? s->text : std::string();
}

long live_objects() { return g_live.load(); }

}  // namespace platform::cf

using platform::cf::as;
using platform::cf::Object;
namespace cfi = platform::cf;

// Null passes through; the same reference is returned so a retain can be written inline.
CFTypeRef CFRetain(CFTypeRef object) {
  if (object) static_cast<const Object*>(object)->retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object) return;
  auto* obj = static_cast<const Object*>(object);
  // Deletion goes through the virtual destructor, so an Array or Dictionary then releases its
  // contents in turn.
  if (obj->release()) delete obj;
}

// 0 for null, an id that no kind uses.
CFTypeID CFGetTypeID(CFTypeRef object) { return object ? static_cast<const Object*>(object)->type() : 0; }

CFTypeID CFStringGetTypeID() { return cfi::kString; }
CFTypeID CFNumberGetTypeID() { return cfi::kNumber; }
CFTypeID CFArrayGetTypeID() { return cfi::kArray; }
CFTypeID CFDictionaryGetTypeID() { return cfi::kDictionary; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  return text ? cfi::make_string(text) : nullptr;
}

// Needs room for the text plus its NUL: a 5-byte string fails with size 5 and succeeds with size
// 6, leaving buffer untouched on failure.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding) {
  const auto* s = as<cfi::String>(string, cfi::kString);
  if (!s || !buffer || size <= 0 || static_cast<CFIndex>(s->text.size()) >= size) return false;
  std::memcpy(buffer, s->text.data(), s->text.size());
  buffer[s->text.size()] = '\0';
  return true;
}

// value must point at the width the type names. Integers become integral numbers and float32 is
// widened to a double; an unknown type gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      return cfi::make_int(v);
    }
    case kCFNumberSInt64Type: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      return cfi::make_int(v);
    }
    case kCFNumberFloat32Type: {
      float v;
      std::memcpy(&v, value, sizeof v);
      return cfi::make_number(v);
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double v;
      std::memcpy(&v, value, sizeof v);
      return cfi::make_number(v);
    }
  }
  return nullptr;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  const auto* n = as<cfi::Number>(number, cfi::kNumber);
  if (!n || !value) return false;
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
    case kCFNumberSInt64Type: {
      int64_t i = n->i;
      bool exact = n->integral;
      // A double reads as an exact integer only when it is finite, has no fraction and its
      // magnitude is below 9.2e18: 3.0 gives 3 and true, and 3.5 gives 0 and false.
      if (!n->integral) {
        exact = std::isfinite(n->d) && std::trunc(n->d) == n->d && std::fabs(n->d) < 9.2e18;
        i = exact ? static_cast<int64_t>(n->d) : 0;
      }
      // The 64-bit read stores i even when it is inexact; the 32-bit read stores nothing when i is
      // out of int32 range.
      if (type == kCFNumberSInt64Type) {
        std::memcpy(value, &i, sizeof i);
        return exact;
      }
      return cfi::store_integer<int32_t>(i, value) && exact;
    }
    case kCFNumberFloat32Type: {
      float f = static_cast<float>(n->d);
      std::memcpy(value, &f, sizeof f);
      // True only when the double survives the round trip through float: 0.5 does, 0.1 does not.
      return static_cast<double>(f) == n->d;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      std::memcpy(value, &n->d, sizeof n->d);
      return true;
  }
  return false;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  const auto* a = as<cfi::Array>(array, cfi::kArray);
  return a ? static_cast<CFIndex>(a->items.size()) : 0;
}

CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const auto* a = as<cfi::Array>(array, cfi::kArray);
  // Borrowed; a negative or too-large index gives null.
  if (!a || index < 0 || static_cast<size_t>(index) >= a->items.size()) return nullptr;
  return a->items[static_cast<size_t>(index)];
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  const auto* d = as<cfi::Dictionary>(dict, cfi::kDictionary);
  return d ? static_cast<CFIndex>(d->keys.size()) : 0;
}

// Keys compare by text in a linear scan, and the first match wins; a key that is not a string
// finds nothing.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const auto* d = as<cfi::Dictionary>(dict, cfi::kDictionary);
  const auto* k = as<cfi::String>(key, cfi::kString);
  if (!d || !k) return nullptr;
  for (size_t i = 0; i < d->keys.size(); ++i) {
    if (cfi::text(static_cast<CFStringRef>(d->keys[i])) == k->text) return d->values[i];
  }
  return nullptr;
}

// Fills keys and values in the dictionary's order with borrowed references, so each array given
// must hold CFDictionaryGetCount entries. Either array may be null to skip it.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
  const auto* d = as<cfi::Dictionary>(dict, cfi::kDictionary);
  if (!d) return;
  for (size_t i = 0; i < d->keys.size(); ++i) {
    if (keys) keys[i] = d->keys[i];
    if (values) values[i] = d->values[i];
  }
}

// Interns by text: the same text always gives the same reference, built once under the lock and
// made immortal so that retain and release leave it alone. The mutex and table are never freed, so
// they stay usable during static destruction.
CFStringRef CFStringMakeConstant(const char* text) {
  static std::mutex* mu = new std::mutex;
  static auto* table = new std::map<std::string, CFStringRef, std::less<>>;
  std::lock_guard<std::mutex> g(*mu);
  auto it = table->find(std::string_view(text));
  if (it != table->end()) return it->second;
  auto* s = new cfi::String(text);
  s->make_immortal();
  --cfi::g_live;  // constants are not counted as live objects
  CFStringRef ref = reinterpret_cast<CFStringRef>(static_cast<Object*>(s));
  table->emplace(text, ref);
  return ref;
}
