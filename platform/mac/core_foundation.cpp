/*
 * Implements the Core Foundation calls the program uses, with a small reference-counted model:
 * every object derives from Object, carries a fixed type id and a count, and is deleted by
 * CFRelease when its last reference goes. Strings, numbers, arrays, dictionaries and booleans are
 * built by the make_ functions or the CF*Create calls. Containers hold one reference per element
 * and release them when destroyed. Booleans and interned constant strings are immortal: releasing
 * them never deletes them, and they are left out of the live count that live_objects reports.
 */
#include "platform/mac/core_foundation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace platform::cf {
namespace {

// Objects constructed and not yet destroyed, minus the immortal ones.
std::atomic<long> g_live{0};
// Ids handed out at run time start at 100, above the fixed ids.
std::atomic<CFTypeID> g_next_type{100};

// Fixed ids, so that constant strings made during static initialisation
// carry the right type.
constexpr CFTypeID kString = 1;
constexpr CFTypeID kNumber = 2;
constexpr CFTypeID kArray = 3;
constexpr CFTypeID kDictionary = 4;
constexpr CFTypeID kBoolean = 5;

struct String : Object {
  explicit String(std::string_view t) : Object(kString), text(t) {}
  std::string text;
};

// When integral is set, i holds the exact value and d its double conversion; a non-integral number
// uses only d.
struct Number : Object {
  Number(bool integral, int64_t i, double d) : Object(kNumber), integral(integral), i(i), d(d) {}
  bool integral;
  int64_t i;
  double d;
};

// make_array takes over the references it is given; CFArrayCreate retains its own before building
// one.
struct Array : Object {
  explicit Array(std::vector<CFTypeRef> items) : Object(kArray), items(std::move(items)) {}
  ~Array() override {
    for (CFTypeRef item : items) CFRelease(item);
  }
  std::vector<CFTypeRef> items;
};

// An immortal never reports its last release, so CFRelease never deletes a boolean. The count is
// taken back here because ~Object skips immortals.
struct Bool : Object {
  explicit Bool(bool value) : Object(kBoolean), value(value) {
    make_immortal();
    --g_live;  // constants are not counted as live objects
  }
  bool value;
};

// Constants for the whole process, never destroyed.
const Bool* const g_true = new Bool(true);
const Bool* const g_false = new Bool(false);

// Keys and values are parallel vectors in insertion order; duplicate keys are kept. The owned
// constructor makes a new string for each key and takes over each value's reference.
struct Dictionary : Object {
  Dictionary() : Object(kDictionary) {}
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

// Stores `v` as a T, saturated at T's range; false when it had to be.
template <typename T>
bool store_integer(int64_t v, void* out) {
  // E.g. 3000000000 as int32_t stores 2147483647, and the comparison with v then returns false.
  const T t = static_cast<T>(std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  std::memcpy(out, &t, sizeof t);
  return t == v;
}

// A double as an integer: cut toward zero and saturated (never an undefined
// conversion); `exact` says whether nothing was lost.
int64_t truncate(double d, bool& exact) {
  if (std::isnan(d)) {
    exact = false;
    return 0;
  }
  // This is 2^63, the first double above INT64_MAX. Testing against it before the cast keeps the
  // conversion defined: 1e19 gives INT64_MAX with exact false. -2^63 itself fits, hence the strict
  // < below.
  if (d >= 9223372036854775808.0) {
    exact = false;
    return std::numeric_limits<int64_t>::max();
  }
  if (d < -9223372036854775808.0) {
    exact = false;
    return std::numeric_limits<int64_t>::min();
  }
  const auto i = static_cast<int64_t>(d);
  // E.g. 2.5 gives 2 with exact false, and -3.0 gives -3 with exact true.
  exact = static_cast<double>(i) == d;
  return i;
}

}  // namespace

// Each constructed object is counted; the destructor uncounts only mortal ones, matching the
// decrements done for immortals when they are made.
Object::Object(CFTypeID type) : type_(type) { ++g_live; }
Object::~Object() {
  if (!immortal_) --g_live;
}

// A retain needs no ordering; release uses acq_rel so the thread that deletes sees every other
// thread's writes first.
void Object::retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }

// True only for the call that takes the count from one to zero, which tells CFRelease to delete.
bool Object::release() const {
  if (immortal_) return false;
  return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// Each call gives a new id, so no two registered types share one.
CFTypeID register_type() { return g_next_type.fetch_add(1); }

CFStringRef make_string(std::string_view utf8) {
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

// ordered_json keeps key order, and so does the dictionary. JSON null and any type not listed give
// null and are left out of containers, so {"a": null} becomes an empty dictionary. Booleans come
// back as the shared constants.
CFTypeRef from_json(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::string:
      return make_string(value.get_ref<const std::string&>());
    case T::boolean:
      return value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse;
    case T::number_integer:
      return make_int(value.get<int64_t>());
    case T::number_unsigned:
      return make_int(static_cast<int64_t>(value.get<uint64_t>()));
    case T::number_float:
      return make_number(value.get<double>());
    case T::object: {
      std::vector<std::pair<std::string, CFTypeRef>> items;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (CFTypeRef item = from_json(it.value())) items.emplace_back(it.key(), item);
      }
      return make_dictionary(std::move(items));
    }
    case T::array: {
      std::vector<CFTypeRef> items;
      for (const auto& element : value) {
        if (CFTypeRef item = from_json(element)) items.push_back(item);
      }
      return make_array(std::move(items));
    }
    default:
      return nullptr;
  }
}

// Anything as<> does not accept as a string reads as empty text.
std::string text(CFStringRef string) {
  const auto* s = as<String>(string, kString);
  return s ? s->text : std::string();
}

long live_objects() { return g_live.load(); }

}  // namespace platform::cf

using platform::cf::as;
using platform::cf::Object;
namespace cfi = platform::cf;

// Null passes through unchanged, so the result can be stored without a check.
CFTypeRef CFRetain(CFTypeRef object) {
  if (object) static_cast<const Object*>(object)->retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  // As on the Mac, where releasing NULL crashes the program: a caller that
  // releases what a Copy call did not give it is a fault to find here.
  if (!object) {
    std::fprintf(stderr, "CFRelease called with NULL\n");
    std::abort();
  }
  // Deleted only by the release that drops the last reference.
  auto* obj = static_cast<const Object*>(object);
  if (obj->release()) delete obj;
}

// Null answers 0, which no type uses, since the fixed ids start at 1.
CFTypeID CFGetTypeID(CFTypeRef object) { return object ? static_cast<const Object*>(object)->type() : 0; }

// The same pointer is always equal, which covers both booleans. Otherwise only strings and numbers
// compare by value; arrays, dictionaries and other types are unequal. Two integral numbers compare
// exactly; any other pair compares by double, so make_int(2) equals make_number(2.0).
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b || CFGetTypeID(a) != CFGetTypeID(b)) return false;
  if (const auto* x = as<cfi::String>(a, cfi::kString)) return x->text == static_cast<const cfi::String*>(b)->text;
  if (const auto* x = as<cfi::Number>(a, cfi::kNumber)) {
    const auto* y = static_cast<const cfi::Number*>(b);
    if (x->integral && y->integral) return x->i == y->i;
    return x->d == y->d;
  }
  return false;
}

CFTypeID CFStringGetTypeID() { return cfi::kString; }
CFTypeID CFNumberGetTypeID() { return cfi::kNumber; }
CFTypeID CFArrayGetTypeID() { return cfi::kArray; }
CFTypeID CFDictionaryGetTypeID() { return cfi::kDictionary; }
CFTypeID CFBooleanGetTypeID() { return cfi::kBoolean; }

const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(static_cast<const Object*>(cfi::g_true));
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(static_cast<const Object*>(cfi::g_false));

// Null or a non-boolean reads as false.
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  const auto* b = as<cfi::Bool>(boolean, cfi::kBoolean);
  return b && b->value;
}

// The encoding is ignored, and the bytes are stored as given.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  return text ? cfi::make_string(text) : nullptr;
}

// The buffer needs room for the text and its NUL: "abc" needs a size of 4, and a size of 3 returns
// false and leaves the buffer untouched.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding) {
  const auto* s = as<cfi::String>(string, cfi::kString);
  if (!s || !buffer || size <= 0 || static_cast<CFIndex>(s->text.size()) >= size) return false;
  std::memcpy(buffer, s->text.data(), s->text.size());
  buffer[s->text.size()] = '\0';
  return true;
}

// Integer types give integral numbers and float types give non-integral ones. A float32 is
// widened, so 0.1f is kept as the float's exact value. Any other type gives null.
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
      bool exact = true;
      // A non-integral number is cut toward zero, so 2.7 read as SInt32 stores 2 and returns
      // false.
      const int64_t i = n->integral ? n->i : cfi::truncate(n->d, exact);
      if (type == kCFNumberSInt64Type) {
        std::memcpy(value, &i, sizeof i);
        return exact;
      }
      // The int32 read also fails when the value had to be saturated, e.g. 5000000000 stores
      // INT32_MAX.
      return cfi::store_integer<int32_t>(i, value) && exact;
    }
    case kCFNumberFloat32Type: {
      // False when narrowing changed the value, e.g. a double 0.1.
      float f = static_cast<float>(n->d);
      std::memcpy(value, &f, sizeof f);
      return static_cast<double>(f) == n->d;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      std::memcpy(value, &n->d, sizeof n->d);
      // Doubles hold every integer up to 2^53 exactly.
      return !n->integral || (n->i <= (int64_t{1} << 53) && n->i >= -(int64_t{1} << 53));
  }
  return false;
}

// Callbacks are matched only by address: the Create calls accept just these objects, and any other
// set, null included, makes them return null.
const CFArrayCallBacks kCFTypeArrayCallBacks{0};

// Null entries are skipped, so the array can hold fewer than count items. Each kept value is
// retained, and the caller keeps its own references.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks* callbacks) {
  if (callbacks != &kCFTypeArrayCallBacks || count < 0 || (count > 0 && !values)) return nullptr;
  std::vector<CFTypeRef> items;
  for (CFIndex i = 0; i < count; ++i) {
    if (!values[i]) continue;
    CFRetain(values[i]);
    items.push_back(values[i]);
  }
  return cfi::make_array(std::move(items));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  const auto* a = as<cfi::Array>(array, cfi::kArray);
  return a ? static_cast<CFIndex>(a->items.size()) : 0;
}

// An out-of-range index gives null; the item is returned without a retain.
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const auto* a = as<cfi::Array>(array, cfi::kArray);
  if (!a || index < 0 || static_cast<size_t>(index) >= a->items.size()) return nullptr;
  return a->items[static_cast<size_t>(index)];
}

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};

// Pairs with a null key or value are skipped, and duplicates are kept; each stored key and value
// is retained.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
  if (key_callbacks != &kCFTypeDictionaryKeyCallBacks || value_callbacks != &kCFTypeDictionaryValueCallBacks) {
    return nullptr;
  }
  if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
  auto* d = new cfi::Dictionary;
  for (CFIndex i = 0; i < count; ++i) {
    if (!keys[i] || !values[i]) continue;
    d->keys.push_back(CFRetain(keys[i]));
    d->values.push_back(CFRetain(values[i]));
  }
  return reinterpret_cast<CFDictionaryRef>(static_cast<Object*>(d));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  const auto* d = as<cfi::Dictionary>(dict, cfi::kDictionary);
  return d ? static_cast<CFIndex>(d->keys.size()) : 0;
}

// Linear scan with CFEqual, so a string with the same text as a stored key matches it; the first
// equal key wins. The value is not retained.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const auto* d = as<cfi::Dictionary>(dict, cfi::kDictionary);
  if (!d || !key) return nullptr;
  for (size_t i = 0; i < d->keys.size(); ++i) {
    if (CFEqual(d->keys[i], key)) return d->values[i];
  }
  return nullptr;
}

// Each non-null array needs room for CFDictionaryGetCount entries; pass null to skip keys or
// values.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
  const auto* d = as<cfi::Dictionary>(dict, cfi::kDictionary);
  if (!d) return;
  for (size_t i = 0; i < d->keys.size(); ++i) {
    if (keys) keys[i] = d->keys[i];
    if (values) values[i] = d->values[i];
  }
}

// Interns by text: the same text always returns the same immortal, uncounted object, made on first
// use. The mutex and table are never freed, so they stay usable during static destruction.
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
