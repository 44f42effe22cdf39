// CoreFoundation objects of the simulated Mac.
//
// The system services that hand the program property values (the I/O
// registry, the HID event system) speak in reference-counted CoreFoundation
// objects. This is a small CoreFoundation of our own with the calls those
// services and their callers use: strings, numbers, booleans, dictionaries,
// arrays, retain and release. Objects are immutable once made.
//
// Ownership follows the system's rule: whatever a Create or Copy call
// returns belongs to the caller, who releases it; a Get call borrows.
// live_objects() counts the objects alive, so tests can check that a caller
// released everything it was given.
//
// Other stand-ins derive their own opaque object kinds (a HID service, an
// event) from CFObject with a type id of their own.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::cf {

using CFIndex = long;
using CFTypeID = unsigned long;
using CFAllocatorRef = const void*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

class CFObject {
 public:
  explicit CFObject(CFTypeID type);
  virtual ~CFObject();
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  CFTypeID type_id() const { return type_; }
  // Immortal objects (the two booleans) ignore retain and release.
  bool immortal = false;
  mutable std::atomic<long> refs{1};

 private:
  CFTypeID type_;
};

class CFStringObj;
class CFNumberObj;
class CFBooleanObj;
class CFDictionaryObj;
class CFArrayObj;

using CFTypeRef = const CFObject*;
using CFStringRef = const CFStringObj*;
using CFNumberRef = const CFNumberObj*;
using CFBooleanRef = const CFBooleanObj*;
using CFDictionaryRef = const CFDictionaryObj*;
using CFMutableDictionaryRef = const CFDictionaryObj*;
using CFArrayRef = const CFArrayObj*;

// Type ids; stand-ins number their own kinds from kFirstPlatformTypeID on.
inline constexpr CFTypeID kCFStringTypeID = 7;
inline constexpr CFTypeID kCFNumberTypeID = 22;
inline constexpr CFTypeID kCFBooleanTypeID = 21;
inline constexpr CFTypeID kCFDictionaryTypeID = 18;
inline constexpr CFTypeID kCFArrayTypeID = 19;
inline constexpr CFTypeID kFirstPlatformTypeID = 1000;

CFTypeRef CFRetain(CFTypeRef obj);
void CFRelease(CFTypeRef obj);
CFTypeID CFGetTypeID(CFTypeRef obj);
inline CFTypeID CFStringGetTypeID() { return kCFStringTypeID; }
inline CFTypeID CFNumberGetTypeID() { return kCFNumberTypeID; }
inline CFTypeID CFBooleanGetTypeID() { return kCFBooleanTypeID; }
inline CFTypeID CFDictionaryGetTypeID() { return kCFDictionaryTypeID; }
inline CFTypeID CFArrayGetTypeID() { return kCFArrayTypeID; }
// Strings by content, numbers by value, everything else by identity.
bool CFEqual(CFTypeRef a, CFTypeRef b);

// ---- strings ----
using CFStringEncoding = uint32_t;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// Null when `text` is not valid UTF-8 (the only encoding offered).
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text, CFStringEncoding encoding);
// Writes the string and a terminating NUL into `buffer`; false (buffer
// untouched past its first byte) when it does not fit in `size` bytes.
bool CFStringGetCString(CFStringRef str, char* buffer, CFIndex size, CFStringEncoding encoding);

// ---- numbers ----
enum CFNumberType : CFIndex {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat64Type = 6,
  kCFNumberDoubleType = 13,
};
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value);
// Converts to `type` and stores it; returns false when the conversion lost
// precision (a fraction dropped, a value out of range) — the value is
// stored all the same, as the system does.
bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// ---- booleans ----
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
bool CFBooleanGetValue(CFBooleanRef b);

// ---- dictionaries ----
struct CFDictionaryKeyCallBacks {
  int version;
};
struct CFDictionaryValueCallBacks {
  int version;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// Retains keys and values (only the CFType callbacks are offered; other
// callbacks give null).
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
// Borrowed; null when absent.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);

// ---- arrays ----
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// ---- the stand-in's side ----

// Builds an object tree from JSON (+1): strings, booleans, integers (64-bit
// signed numbers), other numbers (64-bit floats), objects (dictionaries with
// string keys), arrays. Null gives null.
CFTypeRef from_json(const nlohmann::ordered_json& v);
// The reverse, for the simulation's checks of what it was given.
nlohmann::ordered_json to_json(CFTypeRef obj);
// An array owning a reference to each element (+1).
CFArrayRef make_array(const std::vector<CFTypeRef>& elements);
// A string's bytes; empty for null.
const std::string& string_bytes(CFStringRef str);
// Objects alive right now in this process (immortal ones not counted).
long live_objects();

class CFStringObj : public CFObject {
 public:
  explicit CFStringObj(std::string bytes) : CFObject(kCFStringTypeID), bytes(std::move(bytes)) {}
  const std::string bytes;
};

class CFNumberObj : public CFObject {
 public:
  CFNumberObj(bool is_float, int64_t i, double d) : CFObject(kCFNumberTypeID), is_float(is_float), i(i), d(d) {}
  const bool is_float;
  const int64_t i;
  const double d;
};

class CFBooleanObj : public CFObject {
 public:
  explicit CFBooleanObj(bool v) : CFObject(kCFBooleanTypeID), value(v) { immortal = true; }
  const bool value;
};

class CFDictionaryObj : public CFObject {
 public:
  CFDictionaryObj() : CFObject(kCFDictionaryTypeID) {}
  ~CFDictionaryObj() override;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;  // owned references
};

class CFArrayObj : public CFObject {
 public:
  CFArrayObj() : CFObject(kCFArrayTypeID) {}
  ~CFArrayObj() override;
  std::vector<CFTypeRef> items;  // owned references
};

}  // namespace platform::cf
