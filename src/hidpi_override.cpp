/*
 * Builds the text of a display override file from a monitor's name, vendor, product and sizes.
 * suggest derives the sizes from the native resolution, entries turns each size into two
 * big-endian byte records, base64 encodes each record, and plist_xml assembles the file with the
 * escaped name. All functions are pure and share no state.
 */
#include "hidpi_override.h"

#include "utf8.h"

namespace hidpi_override {
namespace {

constexpr uint32_t kWidths[] = {1440, 1512, 1600, 1680, 1728, 1920, 2048, 2240, 2560, 2880, 3008};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    // For a final group of n bytes, only the first n+1 characters carry data and the rest are '='.
    // For example, one byte gives two characters then "==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::string escaped_name(const std::string& name) {
  std::string out;
  for (char32_t c : utf8::code_points(name)) {
    // Control characters are dropped rather than escaped, so they never reach the string element.
    if (!utf8::is_control(c)) out += escape_xml_char(c);
  }
  return out;
}

}  // namespace

std::vector<Size> suggest(uint32_t native_width, uint32_t native_height) {
  if (native_width < 1280) return {};
  std::vector<uint32_t> widths{1280};
  for (uint32_t w : kWidths) {
    if (w <= native_width) widths.push_back(w);
  }
  std::vector<Size> out;
  for (uint32_t w : widths) {
    // Computed in 64 bits so height times width cannot overflow. For example, 2560x1440 at width
    // 1920 gives 1080, and an odd result such as 1081 is cleared to 1080.
    const uint64_t h = uint64_t{native_height} * w / native_width;
    out.emplace_back(w, static_cast<uint32_t>(h & ~uint64_t{1}));
  }
  return out;
}

std::vector<std::vector<uint8_t>> entries(const std::vector<Size>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [w, h] : sizes) {
    std::vector<uint8_t> first;
    for (uint32_t v : {w, h, 1u}) put_u32(first, v);
    // `second` copies the 12-byte record and then gains the flag word, making it the 16-byte one.
    std::vector<uint8_t> second = first;
    put_u32(second, 0x00200000);
    out.push_back(std::move(first));
    out.push_back(std::move(second));
  }
  return out;
}

std::string escape_xml_char(char32_t c) {
  switch (c) {
    case U'&':
      return "&amp;";
    case U'<':
      return "&lt;";
    case U'>':
      return "&gt;";
    default:
      break;
  }
  // Any other code point is encoded on its own as UTF-8.
  return utf8::encode(std::u32string_view(&c, 1));
}

std::string plist_xml(const Request& request) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += "\t<key>DisplayProductName</key>\n";
  out += "\t<string>" + escaped_name(request.name) + "</string>\n";
  out += "\t<key>DisplayVendorID</key>\n";
  out += "\t<integer>" + std::to_string(request.vendor) + "</integer>\n";
  out += "\t<key>DisplayProductID</key>\n";
  out += "\t<integer>" + std::to_string(request.product) + "</integer>\n";
  out += "\t<key>scale-resolutions</key>\n";
  out += "\t<array>\n";
  for (const auto& record : entries(request.sizes)) out += "\t\t<data>" + base64(record) + "</data>\n";
  out += "\t</array>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

}  // namespace hidpi_override
