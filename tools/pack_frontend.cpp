// Packs the front end into a C++ source file.
//
//   pack_frontend FRONTEND_DIR SCREEN_DIR OUT.cpp
//
// Files under FRONTEND_DIR are served at their relative path; files under
// FRONTEND_DIR/assets/ get a content hash in their name ("ui.js" becomes
// "ui-1a2b3c4d.js") and every reference to them in the other text files is
// rewritten ("/assets/ui.js", "assets/ui.js" and, inside assets, "./ui.js").
// A file's hash covers its content after its own references were rewritten,
// so a change in a module changes the names of the modules that import it.
// Files under SCREEN_DIR are served under "/__screen/" unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string served;  // path as served
  std::string rel;     // relative to its root
  std::string content;
  bool hashed = false;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool is_text(const std::string& rel) {
  for (const char* ext : {".html", ".js", ".css", ".json", ".svg", ".txt"}) {
    if (rel.size() >= std::string(ext).size() && rel.ends_with(ext)) return true;
  }
  return false;
}

std::string content_type(const std::string& rel) {
  if (rel.ends_with(".html")) return "text/html; charset=utf-8";
  if (rel.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (rel.ends_with(".css")) return "text/css; charset=utf-8";
  if (rel.ends_with(".json")) return "application/json";
  if (rel.ends_with(".png")) return "image/png";
  if (rel.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    // Only whole names: the next character must not continue a file name.
    size_t end = pos + from.size();
    char next = end < s.size() ? s[end] : '\0';
    if (std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_' || next == '.') {
      pos = end;
      continue;
    }
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string hashed_name(const std::string& name, uint64_t h) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(h & 0xffffffffull));
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return name + "-" + hex;
  return name.substr(0, dot) + "-" + hex + name.substr(dot);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pack_frontend FRONTEND_DIR SCREEN_DIR OUT.cpp\n";
    return 2;
  }
  fs::path front = argv[1], screen = argv[2], out = argv[3];
  std::vector<File> files;
  for (auto& e : fs::recursive_directory_iterator(front)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), front).generic_string();
    if (rel.starts_with("node_modules/") || rel.find("/node_modules/") != std::string::npos) continue;
    if (rel.ends_with(".test.mjs") || rel.starts_with("tests/") || rel == "package.json" ||
        rel == "package-lock.json" || rel.ends_with(".md"))
      continue;
    File f;
    f.rel = rel;
    f.content = read_file(e.path());
    f.hashed = rel.starts_with("assets/");
    f.served = "/" + rel;
    files.push_back(std::move(f));
  }
  if (fs::exists(screen)) {
    for (auto& e : fs::recursive_directory_iterator(screen)) {
      if (!e.is_regular_file()) continue;
      File f;
      f.rel = fs::relative(e.path(), screen).generic_string();
      f.content = read_file(e.path());
      f.served = "/__screen/" + f.rel;
      files.push_back(std::move(f));
    }
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.served < b.served; });

  // Fixed point: names depend on contents, contents on names.
  std::map<std::string, std::string> names;  // "ui.js" -> "ui-xxxx.js"
  std::vector<std::string> rewritten(files.size());
  for (int round = 0; round < 16; ++round) {
    for (size_t i = 0; i < files.size(); ++i) {
      std::string c = files[i].content;
      if (is_text(files[i].rel)) {
        for (auto& [plain, hashed] : names) {
          replace_all(c, "/assets/" + plain, "/assets/" + hashed);
          replace_all(c, "./" + plain, "./" + hashed);
        }
      }
      rewritten[i] = c;
    }
    std::map<std::string, std::string> next;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!files[i].hashed) continue;
      std::string plain = files[i].rel.substr(std::string("assets/").size());
      next[plain] = hashed_name(plain, fnv1a(rewritten[i]));
    }
    if (next == names) break;
    names = std::move(next);
  }

  std::ofstream o(out, std::ios::binary);
  o << "// Generated by tools/pack_frontend. Do not edit.\n";
  o << "#include \"frontend_assets.h\"\n\nnamespace {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    o << "const unsigned char k" << i << "[] = {";
    const std::string& c = rewritten[i];
    for (size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ",";
    }
    o << "0};\n";
  }
  o << "const platform::assets::Asset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string served = files[i].served;
    if (files[i].hashed) {
      std::string plain = files[i].rel.substr(std::string("assets/").size());
      served = "/assets/" + names[plain];
    }
    o << "  {\"" << served << "\", \"" << content_type(files[i].rel) << "\", k" << i << ", " << rewritten[i].size()
      << "},\n";
  }
  if (files.empty()) o << "  {\"\", \"\", nullptr, 0},\n";
  o << "};\n}  // namespace\n\n";
  o << "std::span<const platform::assets::Asset> embedded_assets() { return {kAssets, " << files.size() << "}; }\n";
  return o.good() ? 0 : 1;
}
