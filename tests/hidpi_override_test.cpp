// HiDPI override files: suggested sizes, the scale-resolution records and the exact file text.
#include "hidpi_override.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hidpi_override::Size;
using Sizes = std::vector<Size>;

// For a native 1280x801, the height 1280×801/1280 = 801 is odd and becomes 800, while a width
// below 1280 yields nothing. For 3840 wide the list ends at 3008, so the native width is not
// always included. A height near the 32-bit maximum is scaled without wrapping around.
TEST(HidpiOverrideTest, SuggestsTheUsualWidthsUpToTheNativeOne) {
  struct Case {
    uint32_t w, h;
    Sizes want;
  };
  const Case cases[] = {
      {1279, 800, {}},
      {1280, 801, {{1280, 800}}},
      {1920, 1080, {{1280, 720}, {1440, 810}, {1512, 850}, {1600, 900}, {1680, 944}, {1728, 972}, {1920, 1080}}},
      // 1680 x 1440 / 2560 = 945: an odd height goes down by one.
      {2560, 1440,
       {{1280, 720}, {1440, 810}, {1512, 850}, {1600, 900}, {1680, 944}, {1728, 972}, {1920, 1080}, {2048, 1152},
        {2240, 1260}, {2560, 1440}}},
      {3840, 2160,
       {{1280, 720}, {1440, 810}, {1512, 850}, {1600, 900}, {1680, 944}, {1728, 972}, {1920, 1080}, {2048, 1152},
        {2240, 1260}, {2560, 1440}, {2880, 1620}, {3008, 1692}}},
      // No overflow for the largest heights.
      {1280, 4294967295u, {{1280, 4294967294u}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hidpi_override::suggest(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Each size yields two records. The second repeats the first's twelve bytes and adds four more, so
// two sizes give four records.
TEST(HidpiOverrideTest, TwoBigEndianRecordsPerSize) {
  const auto records = hidpi_override::entries({{1280, 800}, {3008, 1692}});
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (std::vector<uint8_t>{0, 0, 5, 0, 0, 0, 3, 0x20, 0, 0, 0, 1}));
  EXPECT_EQ(records[1], (std::vector<uint8_t>{0, 0, 5, 0, 0, 0, 3, 0x20, 0, 0, 0, 1, 0, 0x20, 0, 0}));
  EXPECT_EQ(records[2], (std::vector<uint8_t>{0, 0, 0x0B, 0xC0, 0, 0, 0x06, 0x9C, 0, 0, 0, 1}));
  EXPECT_EQ(records[3].size(), 16u);
}

// In the product name, &, < and > are escaped, while quotes stay as they are, and the tab and
// newline are dropped. Vendor and product are written in decimal. Each record is base64-encoded in
// its own data element, two per size.
TEST(HidpiOverrideTest, FileTextExactly) {
  const std::string xml = hidpi_override::plist_xml({"A&B <Pro>\t\"27\"\n'X'", {{1280, 800}, {1920, 1080}}, 1552, 47});
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>DisplayProductName</key>\n"
            "\t<string>A&amp;B &lt;Pro&gt;\"27\"'X'</string>\n"
            "\t<key>DisplayVendorID</key>\n"
            "\t<integer>1552</integer>\n"
            "\t<key>DisplayProductID</key>\n"
            "\t<integer>47</integer>\n"
            "\t<key>scale-resolutions</key>\n"
            "\t<array>\n"
            "\t\t<data>AAAFAAAAAyAAAAAB</data>\n"
            "\t\t<data>AAAFAAAAAyAAAAABACAAAA==</data>\n"
            "\t\t<data>AAAHgAAABDgAAAAB</data>\n"
            "\t\t<data>AAAHgAAABDgAAAABACAAAA==</data>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
}

// The name loses DEL, U+0001 and the two C1 controls. It keeps é, the no-break space, the plain
// space and the four-byte character.
TEST(HidpiOverrideTest, NameKeepsTextAndDropsEveryControlCharacter) {
  // U+0085 and U+009F are controls too; U+00A0 and beyond are text, also
  // outside the first plane.
  const std::string xml = hidpi_override::plist_xml({"\x7F" "Écran\xC2\x85\xC2\x9F\xC2\xA0 \xF0\x9F\x96\xA5\x01", {}, 0, 0});
  EXPECT_NE(xml.find("\t<string>Écran\xC2\xA0 \xF0\x9F\x96\xA5</string>\n"), std::string::npos) << xml;
  // No sizes: the array is empty.
  EXPECT_NE(xml.find("\t<array>\n\t</array>\n"), std::string::npos);
  EXPECT_NE(xml.find("<integer>0</integer>"), std::string::npos);
  // Only markup characters are escaped: a double quote and é pass through unchanged.
  EXPECT_EQ(hidpi_override::escape_xml_char(U'&'), "&amp;");
  EXPECT_EQ(hidpi_override::escape_xml_char(U'"'), "\"");
  EXPECT_EQ(hidpi_override::escape_xml_char(U'é'), "é");
}

}  // namespace
