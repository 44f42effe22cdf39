// CoreFoundation: reference-counted objects (strings, numbers, arrays,
// dictionaries) that the system's services hand out.
//
// The calls keep their system names and shapes, so code written against
// them reads as it would on the Mac: an object from a Create or Copy call
// is owned by the caller and released with CFRelease (platform::cf::Owned
// does it on every road); an object from a Get call is borrowed.
//
// Stand-ins build their objects with the helpers in platform::cf and may
// define object kinds of their own (a display mode, a service) by deriving
// from platform::cf::Object with a type id from register_type().
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using CFTypeRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using Boolean = unsigned char;
using CFStringEncoding = uint32_t;
using CFAllocatorRef = const struct CFAllocatorOpaque*;
using CFStringRef = const struct CFStringOpaque*;
using CFNumberRef = const struct CFNumberOpaque*;
using CFBooleanRef = const struct CFBooleanOpaque*;
using CFArrayRef = const struct CFArrayOpaque*;
using CFDictionaryRef = const struct CFDictionaryOpaque*;
using CFMutableDictionaryRef = struct CFDictionaryOpaque*;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

enum CFNumberType : CFIndex {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberDoubleType = 13,
};

// Marks a function outside the Create and Copy names whose result the
// caller owns, as the system's headers do, so that clang's static analyzer
// counts the reference (tidy's reference-count check); g++ knows no such
// attribute.
#if defined(__clang__)
#define CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#else
#define CF_RETURNS_RETAINED
#endif

CFTypeRef CFRetain(CFTypeRef object);
// NULL ends the program, as on the Mac.
void CFRelease(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
// Strings by their text, numbers by value, everything else by identity.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// Copies the text with a terminating NUL; false when it does not fit.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// Converts to `type` and stores the result; false when the value is not
// exactly representable. A lossy conversion still stores what it could, as
// the system does: fractions are cut toward zero, integers saturate at the
// target's range, NaN becomes 0.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// The two booleans are constants: CFRelease leaves them alone.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Only the CFType callbacks are offered (values retained); any other
// callbacks give null.
struct CFArrayCallBacks {
  CFIndex version;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks);
CFIndex CFArrayGetCount(CFArrayRef array);
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// Only the CFType callbacks are offered (keys and values retained, keys
// compared with CFEqual); any other callbacks give null.
struct CFDictionaryKeyCallBacks {
  CFIndex version;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
// Null keys or values are skipped.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks);

CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
// The value under a key equal to `key` (CFEqual), or null.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
// Keys and values in the dictionary's own order; either array may be null.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values);

// A constant string: never freed, CFRelease leaves it alone.
CFStringRef CFStringMakeConstant(const char* text);
#define CFSTR(text) CFStringMakeConstant("" text "")

namespace platform::cf {

// One reference from a Create or Copy call, released (CFRelease) when its
// owner goes out of scope: on every road out, an early return's or an
// exception's alike.
//
//   platform::cf::Owned<CFStringRef> path(CFStringCreateWithCString(...));
//   if (!path) ...                      // the call gave nothing
//   IORegistryEntryCopyFromPath(port, path.get());
//   CFStringRef kept = path.release();  // handed over: this owner releases nothing
//
// A call that hands its object out through a pointer fills out(). Moving
// hands the reference on; not copyable: one owner releases it, once.
template <typename Ref>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Ref ref) : ref_(ref) {}
  Owned(Owned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(std::exchange(other.ref_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Releases what is held and lends the empty slot to a call that fills it.
  Ref* out() {
    reset();
    return &ref_;
  }
  Ref release() { return std::exchange(ref_, nullptr); }
  // Releases what is held and takes `ref` instead.
  void reset(Ref ref = nullptr) {
    if (Ref old = std::exchange(ref_, ref)) CFRelease(old);
  }

 private:
  Ref ref_ = nullptr;
};

// Base of every object. Created with one reference.
class Object {
 public:
  explicit Object(CFTypeID type);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  CFTypeID type() const { return type_; }
  // Reference counting behind CFRetain and CFRelease.
  void retain() const;
  // True when the last reference went.
  bool release() const;
  // Constant objects live for the whole process.
  void make_immortal() { immortal_ = true; }

 private:
  CFTypeID type_;
  mutable std::atomic<long> refs_{1};
  bool immortal_ = false;
};

// A new type id for a stand-in's own object kind.
CFTypeID register_type();

// The object behind a reference, when it has `type`; else null.
template <typename T>
const T* as(CFTypeRef ref, CFTypeID type) {
  auto* obj = static_cast<const Object*>(ref);
  return obj && obj->type() == type ? static_cast<const T*>(obj) : nullptr;
}

// Builders for stand-ins. Each returns an owned object; the containers take
// over the references they are given.
CF_RETURNS_RETAINED CFStringRef make_string(std::string_view utf8);
CF_RETURNS_RETAINED CFNumberRef make_number(double value);
CF_RETURNS_RETAINED CFNumberRef make_int(int64_t value);
CF_RETURNS_RETAINED CFArrayRef make_array(std::vector<CFTypeRef> owned);
CF_RETURNS_RETAINED CFDictionaryRef make_dictionary(std::vector<std::pair<std::string, CFTypeRef>> owned);
// A tree of objects from JSON, as property lists hold it: strings, booleans,
// integers (64-bit; larger unsigned values wrap as the system's signed
// numbers do), other numbers (doubles), objects (dictionaries with string
// keys), arrays. Null gives null and is left out of containers.
CF_RETURNS_RETAINED CFTypeRef from_json(const nlohmann::ordered_json& value);

// Text of a string object ("" for anything else).
std::string text(CFStringRef string);

// Objects alive now (constant strings not counted): tests check that what
// the program was handed is released.
long live_objects();

}  // namespace platform::cf
