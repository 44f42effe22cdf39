#include "core_foundation.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::cf {
namespace {

std::atomic<long> g_live{0};

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

const CFBooleanObj g_true(true);
const CFBooleanObj g_false(false);

}  // namespace

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};

CFObject::CFObject(CFTypeID type) : type_(type) { g_live.fetch_add(1); }
CFObject::~CFObject() { g_live.fetch_sub(1); }

CFDictionaryObj::~CFDictionaryObj() {
  for (auto& [k, v] : entries) {
    CFRelease(k);
    CFRelease(v);
  }
}

CFArrayObj::~CFArrayObj() {
  for (auto item : items) CFRelease(item);
}

CFTypeRef CFRetain(CFTypeRef obj) {
  if (obj && !obj->immortal) obj->refs.fetch_add(1);
  return obj;
}

void CFRelease(CFTypeRef obj) {
  if (!obj || obj->immortal) return;
  if (obj->refs.fetch_sub(1) == 1) delete obj;
}

CFTypeID CFGetTypeID(CFTypeRef obj) { return obj ? obj->type_id() : 0; }

bool CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b || a->type_id() != b->type_id()) return false;
  if (a->type_id() == kCFStringTypeID) {
    return static_cast<CFStringRef>(a)->bytes == static_cast<CFStringRef>(b)->bytes;
  }
  if (a->type_id() == kCFNumberTypeID) {
    auto x = static_cast<CFNumberRef>(a);
    auto y = static_cast<CFNumberRef>(b);
    if (!x->is_float && !y->is_float) return x->i == y->i;
    return (x->is_float ? x->d : static_cast<double>(x->i)) == (y->is_float ? y->d : static_cast<double>(y->i));
  }
  return false;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text || encoding != kCFStringEncodingUTF8) return nullptr;
  std::string bytes(text);
  if (!valid_utf8(bytes)) return nullptr;
  return new CFStringObj(std::move(bytes));
}

bool CFStringGetCString(CFStringRef str, char* buffer, CFIndex size, CFStringEncoding encoding) {
  if (!str || !buffer || size <= 0 || encoding != kCFStringEncodingUTF8) return false;
  buffer[0] = '\0';
  if (str->bytes.size() + 1 > static_cast<size_t>(size)) return false;
  std::memcpy(buffer, str->bytes.data(), str->bytes.size());
  buffer[str->bytes.size()] = '\0';
  return true;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (!value) return nullptr;
  switch (type) {
    case kCFNumberSInt32Type: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      return new CFNumberObj(false, v, 0);
    }
    case kCFNumberSInt64Type: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      return new CFNumberObj(false, v, 0);
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double v;
      std::memcpy(&v, value, sizeof v);
      return new CFNumberObj(true, 0, v);
    }
  }
  return nullptr;
}

bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  if (!number || !value) return false;
  if (type == kCFNumberFloat64Type || type == kCFNumberDoubleType) {
    double d = number->is_float ? number->d : static_cast<double>(number->i);
    std::memcpy(value, &d, sizeof d);
    const int64_t exact_limit = int64_t{1} << 53;
    return number->is_float || (number->i <= exact_limit && number->i >= -exact_limit);
  }
  // An integer target: a float is truncated toward zero and saturated (never
  // an undefined conversion); exact only when nothing was lost.
  int64_t i = number->i;
  bool exact = true;
  if (number->is_float) {
    const double d = number->d;
    if (std::isnan(d)) {
      i = 0;
      exact = false;
    } else if (d >= 9223372036854775808.0) {
      i = std::numeric_limits<int64_t>::max();
      exact = false;
    } else if (d < -9223372036854775808.0) {
      i = std::numeric_limits<int64_t>::min();
      exact = false;
    } else {
      i = static_cast<int64_t>(d);
      exact = static_cast<double>(i) == d;
    }
  }
  if (type == kCFNumberSInt32Type) {
    const auto v = static_cast<int32_t>(i);
    std::memcpy(value, &v, sizeof v);
    return exact && v == i;
  }
  if (type == kCFNumberSInt64Type) {
    std::memcpy(value, &i, sizeof i);
    return exact;
  }
  return false;
}

bool CFBooleanGetValue(CFBooleanRef b) { return b && b->value; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
  if (key_callbacks != &kCFTypeDictionaryKeyCallBacks || value_callbacks != &kCFTypeDictionaryValueCallBacks) {
    return nullptr;
  }
  if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
  auto* dict = new CFDictionaryObj;
  for (CFIndex i = 0; i < count; ++i) {
    auto k = static_cast<CFTypeRef>(keys[i]);
    auto v = static_cast<CFTypeRef>(values[i]);
    if (!k || !v) continue;
    dict->entries.emplace_back(CFRetain(k), CFRetain(v));
  }
  return dict;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  return dict ? static_cast<CFIndex>(dict->entries.size()) : 0;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  if (!dict || !key) return nullptr;
  for (const auto& [k, v] : dict->entries) {
    if (CFEqual(k, static_cast<CFTypeRef>(key))) return v;
  }
  return nullptr;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return array ? static_cast<CFIndex>(array->items.size()) : 0; }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!array || index < 0 || static_cast<size_t>(index) >= array->items.size()) return nullptr;
  return array->items[static_cast<size_t>(index)];
}

CFTypeRef from_json(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::string:
      return new CFStringObj(v.get<std::string>());
    case T::boolean:
      return v.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse;
    case T::number_integer:
      return new CFNumberObj(false, v.get<int64_t>(), 0);
    case T::number_unsigned:
      // Registry values above the signed range wrap, as the system's 64-bit
      // signed numbers do.
      return new CFNumberObj(false, static_cast<int64_t>(v.get<uint64_t>()), 0);
    case T::number_float:
      return new CFNumberObj(true, 0, v.get<double>());
    case T::object: {
      auto* dict = new CFDictionaryObj;
      for (auto it = v.begin(); it != v.end(); ++it) {
        CFTypeRef value = from_json(it.value());
        if (!value) continue;
        dict->entries.emplace_back(new CFStringObj(it.key()), value);
      }
      return dict;
    }
    case T::array: {
      auto* array = new CFArrayObj;
      for (const auto& item : v) {
        if (CFTypeRef value = from_json(item)) array->items.push_back(value);
      }
      return array;
    }
    default:
      return nullptr;
  }
}

nlohmann::ordered_json to_json(CFTypeRef obj) {
  if (!obj) return nullptr;
  switch (obj->type_id()) {
    case kCFStringTypeID:
      return static_cast<CFStringRef>(obj)->bytes;
    case kCFBooleanTypeID:
      return static_cast<CFBooleanRef>(obj)->value;
    case kCFNumberTypeID: {
      auto n = static_cast<CFNumberRef>(obj);
      return n->is_float ? nlohmann::ordered_json(n->d) : nlohmann::ordered_json(n->i);
    }
    case kCFDictionaryTypeID: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, v] : static_cast<CFDictionaryRef>(obj)->entries) {
        const std::string key = k->type_id() == kCFStringTypeID ? static_cast<CFStringRef>(k)->bytes
                                                                  : to_json(k).dump();
        out[key] = to_json(v);
      }
      return out;
    }
    case kCFArrayTypeID: {
      auto out = nlohmann::ordered_json::array();
      for (auto item : static_cast<CFArrayRef>(obj)->items) out.push_back(to_json(item));
      return out;
    }
    default:
      return "<object>";
  }
}

CFArrayRef make_array(const std::vector<CFTypeRef>& elements) {
  auto* array = new CFArrayObj;
  for (auto e : elements) array->items.push_back(CFRetain(e));
  return array;
}

const std::string& string_bytes(CFStringRef str) {
  static const std::string empty;
  return str ? str->bytes : empty;
}

// The two immortal booleans are not counted.
long live_objects() { return g_live.load() - 2; }

}  // namespace platform::cf
