// The CoreFoundation stand-in: numbers, dictionaries and property lists as the system makes them.
#include "platform/mac/core_foundation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

namespace cf = platform::cf;

// Each case converts one number both ways. The returned bool says whether the conversion was
// exact, and the out value holds the saturated or truncated result. For example, 2^40 gives
// INT32_MAX and false at 32 bits, but the exact value and true at 64 bits.
TEST(CoreFoundationTest, NumbersConvertLikeTheSystem) {
  struct Case {
    const char* what;
    CFNumberRef number;
    bool exact32;
    int32_t as32;
    bool exact64;
    int64_t as64;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"small integer", cf::make_int(-7), true, -7, true, -7},
      {"integer past 32 bits saturates", cf::make_int(int64_t{1} << 40), false, std::numeric_limits<int32_t>::max(), true,
       int64_t{1} << 40},
      {"whole double", cf::make_number(42.0), true, 42, true, 42},
      {"fraction is cut toward zero", cf::make_number(-30.7), false, -30, false, -30},
      {"huge double saturates", cf::make_number(1e300), false, std::numeric_limits<int32_t>::max(), false,
       std::numeric_limits<int64_t>::max()},
      {"NaN becomes 0", cf::make_number(nan), false, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Both out values start at 99, so a conversion that left them untouched would fail the
    // comparison.
    int32_t i32 = 99;
    int64_t i64 = 99;
    EXPECT_EQ(CFNumberGetValue(c.number, kCFNumberSInt32Type, &i32), c.exact32) << c.what;
    EXPECT_EQ(i32, c.as32) << c.what;
    EXPECT_EQ(CFNumberGetValue(c.number, kCFNumberSInt64Type, &i64), c.exact64) << c.what;
    EXPECT_EQ(i64, c.as64) << c.what;
    CFRelease(c.number);
  }
  double d = 0;
  // 2^53 + 1 has no exact double, so a conversion to double reports false.
  CFNumberRef big = cf::make_int((int64_t{1} << 53) + 1);
  EXPECT_FALSE(CFNumberGetValue(big, kCFNumberDoubleType, &d));
  CFRelease(big);
}

// The key and the value are released right after the dictionary is made. Lookups still find them
// and the live count returns to its start only after the dictionary goes, so the dictionary holds
// its own references.
TEST(CoreFoundationTest, DictionariesRetainAndFindKeysByValue) {
  const long live = cf::live_objects();
  const int32_t page = 0xFF00;
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "PrimaryUsagePage", kCFStringEncodingUTF8);
  CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &page);
  const void* keys[] = {key, CFSTR("Flag")};
  const void* values[] = {value, kCFBooleanTrue};
  CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
  CFRelease(key);
  CFRelease(value);
  EXPECT_NE(dict, nullptr);  // the stand-in's calls below take null
  EXPECT_EQ(CFDictionaryGetCount(dict), 2);
  // A different string object with the same text finds the entry.
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("PrimaryUsagePage")), value);
  EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(CFDictionaryGetValue(dict, CFSTR("Flag")))));
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("PrimaryUsage")), nullptr);
  CFRelease(dict);
  EXPECT_EQ(cf::live_objects(), live);

  // Key callbacks other than kCFTypeDictionaryKeyCallBacks make creation return null.
  const CFDictionaryKeyCallBacks other{0};
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &other, &kCFTypeDictionaryValueCallBacks),
            nullptr);
}

// from_json drops null members (six become five) and null array elements (three become two). An
// unsigned integer past the int64 range wraps when read back as SInt64: 18446744073709550116 is
// 2^64 − 1500, so it reads as -1500.
TEST(CoreFoundationTest, PropertyListsFromJson) {
  const long live = cf::live_objects();
  auto tree = static_cast<CFDictionaryRef>(cf::from_json(nlohmann::ordered_json::parse(
      R"({"Name":"Battery","On":false,"Amps":18446744073709550116,"Volts":12.5,"List":[1,null,"x"],"Gone":null})")));
  EXPECT_EQ(CFGetTypeID(tree), CFDictionaryGetTypeID());
  EXPECT_EQ(CFDictionaryGetCount(tree), 5);  // the null entry is left out
  EXPECT_EQ(cf::text(static_cast<CFStringRef>(CFDictionaryGetValue(tree, CFSTR("Name")))), "Battery");
  EXPECT_EQ(CFDictionaryGetValue(tree, CFSTR("On")), kCFBooleanFalse);
  int64_t amps = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(tree, CFSTR("Amps"))),
                               kCFNumberSInt64Type, &amps));
  EXPECT_EQ(amps, -1500);  // wraps as the system's signed numbers do
  CFNumberRef volts = cf::make_number(12.5);
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(tree, CFSTR("Volts")), volts));
  CFRelease(volts);
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(CFDictionaryGetValue(tree, CFSTR("List")))), 2);
  CFRelease(tree);
  // Releasing the constant neither frees it nor changes the live count; it still reads as true
  // afterwards.
  CFRelease(kCFBooleanTrue);  // constants ignore releases
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_EQ(cf::live_objects(), live);
}

// An owner releases its reference once, on whichever road its scope ends,
// unless it handed the reference over.
TEST(CoreFoundationTest, AnOwnerReleasesItsReferenceOnEveryRoad) {
  // The throw unwinds through the Owned, which releases its string once, bringing the count back
  // to the start.
  const long live = cf::live_objects();
  try {
    const cf::Owned<CFStringRef> path(cf::make_string("IOService:/sim/dcpext@1/dp0/display0"));
    EXPECT_EQ(cf::live_objects(), live + 1);
    throw std::runtime_error("a call in between threw");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cf::live_objects(), live);

  {
    cf::Owned<CFNumberRef> first(cf::make_int(7));
    {
      // Moving leaves first empty. Assigning a new Owned to second releases 7, so only 8 is alive
      // (live + 1).
      cf::Owned<CFNumberRef> second(std::move(first));
      second = cf::Owned<CFNumberRef>(cf::make_int(8));  // lets 7 go
      EXPECT_EQ(cf::live_objects(), live + 1);
      int32_t n = 0;
      EXPECT_TRUE(CFNumberGetValue(second.get(), kCFNumberSInt32Type, &n));
      EXPECT_EQ(n, 8);
    }
    // The first owner handed its reference on: it releases nothing more.
    EXPECT_EQ(cf::live_objects(), live);
  }
  EXPECT_EQ(cf::live_objects(), live);

  // A call that answers through a pointer fills the slot; what was there
  // goes first.
  {
    // out() releases the current object before handing over the slot, so writing "new" into it
    // leaves one live object, not two.
    cf::Owned<CFStringRef> name(cf::make_string("old"));
    *name.out() = cf::make_string("new");
    EXPECT_EQ(cf::live_objects(), live + 1);
    EXPECT_EQ(cf::text(name.get()), "new");
  }
  EXPECT_EQ(cf::live_objects(), live);

  // release() gives the reference to the caller without releasing it; the caller must CFRelease
  // it, as done below.
  CFStringRef handed = nullptr;
  {
    cf::Owned<CFStringRef> name(cf::make_string("kept"));
    handed = name.release();
  }
  EXPECT_EQ(cf::live_objects(), live + 1);
  CFRelease(handed);
  EXPECT_EQ(cf::live_objects(), live);
}

}  // namespace
