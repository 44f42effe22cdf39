// Settings files: reading with its fallbacks, durable writing, the damaged copy and the per-file lock.
#include "store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include "auto.h"
#include "platform/mac/disk.h"
#include "platform/mac/disk_testing.h"
#include "support/files.h"
#include "support/sim_env.h"
#include "support/write_limit.h"

namespace {

namespace fs = std::filesystem;

using testing_support::put;
using testing_support::slurp;

// A reader like the owners': an object whose values are numbers.
Result<json::Json> numbers(const json::Json& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "a map"));
  for (const auto& item : v) {
    if (!item.is_number()) return Err(json::invalid_type(item, "f32"));
  }
  return v;
}

const json::Json kFallback = json::Json::parse(R"({"fallback": true})");

class StoreTest : public testing_support::SimTest {
 protected:
  fs::path folder() const { return env_.home() / "Library/Application Support/Quillhaven"; }
};

TEST(DataFileTest, JoinsHomeWithTheDataFolder) {
  ::setenv("HOME", "/Users/u", 1);
  EXPECT_EQ(auto_::data_file("auto.json"), fs::path("/Users/u/Library/Application Support/Quillhaven/auto.json"));
  // Used unchanged, without checks.
  ::setenv("HOME", "", 1);
  EXPECT_EQ(auto_::data_file("warm.json"), fs::path("Library/Application Support/Quillhaven/warm.json"));
  ::unsetenv("HOME");
  EXPECT_EQ(auto_::data_file("prefs.json"), std::nullopt);
}

TEST_F(StoreTest, ReadingAnyFileFallsBackOnEveryKindOfBadContent) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file; "<dir>": a folder in its place
    const char* expected_record;         // the loaded value for record files
    const char* expected_map;            // and for map files
  };
  const Case cases[] = {
      {"missing file", std::nullopt, R"({"fallback":true})", R"({"fallback":true})"},
      {"unreadable (a folder)", "<dir>", R"({"fallback":true})", R"({"fallback":true})"},
      {"empty file", "", R"({"fallback":true})", R"({"fallback":true})"},
      {"malformed", "{\"a\": 1,", R"({"fallback":true})", R"({"fallback":true})"},
      {"trailing text", "{\"a\": 1} x", R"({"fallback":true})", R"({"fallback":true})"},
      {"not UTF-8", "{\"a\": 1, \"\xff\": 2}", R"({"fallback":true})", R"({"fallback":true})"},
      {"wrong type", "{\"a\": \"1\"}", R"({"fallback":true})", R"({"fallback":true})"},
      {"white space around, no final line break", " \n{\"a\": 1}\n\t ", R"({"a":1})", R"({"a":1})"},
      {"extra keys reach the reader", "{\"a\": 1, \"z\": 2}", R"({"a":1,"z":2})", R"({"a":1,"z":2})"},
      {"repeated top-level key", "{\"a\": 1, \"b\": 2, \"a\": 3}", R"({"fallback":true})", R"({"a":3,"b":2})"},
      {"key repeated inside an entry", "{\"k\": {\"w\": 1, \"w\": 2}}", R"({"fallback":true})", R"({"fallback":true})"},
  };
  for (const store::File& file : store::ALL) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file.name) + ": " + c.what);
      fs::path p = folder() / file.name;
      fs::remove_all(p);
      if (c.content == "<dir>") {
        fs::create_directories(p / "inside");
      } else if (c.content) {
        put(p, *c.content);
      }
      // The nested-repeat case is a map of maps; read it with a reader that
      // accepts anything so only the store decides.
      bool nested = std::string(c.what) == "key repeated inside an entry";
      json::Json got = nested ? store::load<json::Json>(file, [](const json::Json& v) -> Result<json::Json> { return v; }, kFallback)
                              : store::load<json::Json>(file, numbers, kFallback);
      const char* expected = file.shape == store::Shape::Record ? c.expected_record : c.expected_map;
      EXPECT_EQ(json::dump(got), expected);
      fs::remove_all(p);
    }
  }
  // Reading never creates anything.
  EXPECT_TRUE(fs::is_empty(folder()));
}

// Text that spoils every file: a NUL outside a string (a plain parse stops
// there and never reads what follows), or a key repeated inside the entry
// keyed "" or inside a list (neither is a display key repeated at the top
// of a map), also after repeats that a map allows. The defaults, the line
// on stderr, and the text kept byte for byte.
TEST_F(StoreTest, ANulByteOrAKeyRepeatedBelowTheTopSpoilsTheFile) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"NUL at the start", "\0{\"a\": 1}"s},
      {"NUL between tokens", "{\"a\":\0 1}"s},
      {"NUL after the value, then text", "{\"a\": 1}\0 not JSON {{{"s},
      {"NUL after the value, then JSON", "{\"a\": 1}\0{\"b\": 2}"s},
      {"NUL trailing alone", "{\"a\": 1}\0"s},
      {"NUL after white space", "{\"a\": 1}\n\0"s},
      {"NUL inside a string", "{\"a\": 1, \"b\": \"x\0\"}"s},
      {"NUL inside a key", "{\"a\0\": 1}"s},
      {"key repeated inside the entry keyed \"\"", R"({"": {"w": 1, "w": 2}})"},
      {"key repeated inside an entry of a list", R"([{"w": 1, "w": 2}])"},
      {"a repeated display key, then a key repeated inside its entry",
       R"({"4173-40992-0": [], "4173-40992-0": [{"name": "Evil", "name": "Work"}]})"},
      {"repeats at the top, then one deep down",
       R"({"a": 1, "a": 2, "b": 3, "b": 4, "c": {"d": [{"e": 1, "e": 2}]}})"},
      {"a key repeated inside an entry, then a repeated display key", R"({"k": {"w": 1, "w": 2}, "x": 1, "x": 2})"},
  };
  // Only the store decides.
  const auto anything = [](const json::Json& v) -> Result<json::Json> { return v; };
  for (const store::File& file : store::ALL) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file.name) + ": " + c.what);
      const fs::path p = folder() / file.name;
      const fs::path kept = store::damaged_path(p);
      put(p, c.text);

      testing::internal::CaptureStderr();
      EXPECT_EQ(json::dump(store::load<json::Json>(file, anything, kFallback)), R"({"fallback":true})");
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                p.string() + " is damaged: the defaults are in force; the next save keeps its text as " +
                    kept.string() + "\n");

      ASSERT_TRUE(store::save(file, json::Json{{"a", 2}}));
      EXPECT_EQ(slurp(kept), c.text);
      EXPECT_EQ(store::read(file), (json::Json{{"a", 2}}));
      fs::remove(p);
      fs::remove(kept);
    }
  }
}

TEST_F(StoreTest, DamagedFileIsKeptBesideItOnceBeforeItIsReplaced) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool kept;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, false},
      {"good file", "{\"a\": 1}", false},
      {"empty file", "", true},
      {"a typo", "{\"a\": 1,\n}", true},
      {"refused by the owner's reader", "{\"a\": \"1\"}", true},
  };
  for (const store::File& file : store::ALL) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file.name) + ": " + c.what);
      const fs::path p = folder() / file.name;
      const fs::path kept = store::damaged_path(p);
      EXPECT_EQ(kept.filename(), std::string(file.name) + ".damaged");
      fs::remove_all(p);
      fs::remove_all(kept);
      if (c.content) put(p, *c.content);

      (void)store::load<json::Json>(file, numbers, kFallback);
      ASSERT_TRUE(store::save(file, json::Json{{"a", 2}}));
      EXPECT_EQ(slurp(p), "{\n  \"a\": 2\n}");
      EXPECT_EQ(fs::exists(kept), c.kept);
      if (c.kept) {
        EXPECT_EQ(slurp(kept), *c.content);
      }

      // Once: later saves of a good file leave the kept text alone.
      (void)store::load<json::Json>(file, numbers, kFallback);
      ASSERT_TRUE(store::save(file, json::Json{{"a", 3}}));
      EXPECT_EQ(fs::exists(kept), c.kept);
      if (c.kept) {
        EXPECT_EQ(slurp(kept), *c.content);
      }
      EXPECT_EQ(testing_support::temp_files_in(folder()), std::vector<std::string>{});
    }
  }
}

TEST_F(StoreTest, DamagedFileThatCannotBeKeptIsNotReplaced) {
  const fs::path p = folder() / "names.json";
  put(p, "{oops");
  (void)store::load<json::Json>(store::NAMES, numbers, kFallback);
  fs::create_directories(store::damaged_path(p) / "in-the-way");
  EXPECT_EQ(store::save(store::NAMES, json::Json::object()).error().fmt(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(p), "{oops");
  // Once the way is clear the next save keeps it and goes on.
  fs::remove_all(store::damaged_path(p));
  ASSERT_TRUE(store::save(store::NAMES, json::Json::object()));
  EXPECT_EQ(slurp(store::damaged_path(p)), "{oops");
  EXPECT_EQ(slurp(p), "{}");
}

TEST_F(StoreTest, ReadingWithoutHomeGivesNothing) {
  put(folder() / "prefs.json", "{\"a\": 1}");
  ::unsetenv("HOME");
  for (const store::File& file : store::ALL) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(store::read(file), std::nullopt);
  }
}

TEST_F(StoreTest, WritesIndentedJsonThroughATemporaryFile) {
  auto value = json::Json::parse(R"({"b": 1, "a": [], "c": {}, "d": [1, {"e": null}]})");
  for (const store::File& file : store::ALL) {
    SCOPED_TRACE(file.name);
    // The first write creates the data folder with its parents.
    ASSERT_TRUE(store::save(file, value).has_value());
    EXPECT_EQ(slurp(folder() / file.name),
              "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": null\n    }\n  ]\n}");
    // A second write replaces the whole file.
    ASSERT_TRUE(store::save(file, json::Json::array()).has_value());
    EXPECT_EQ(slurp(folder() / file.name), "[]");
    EXPECT_EQ(store::read(file), json::Json::array());
  }
  // Only the files themselves remain: no ".tmp" behind.
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    ++count;
  }
  EXPECT_EQ(count, std::size(store::ALL));
}

// A save survives a power cut: the temporary file is flushed before the
// rename, and the folder holding the new name after it, all before save
// returns. A failed flush is reported and leaves the old file as it was.
TEST_F(StoreTest, TheFileAndItsFolderAreFlushedBeforeSaveReturns) {
  ASSERT_TRUE(store::save(store::WARM, json::Json::object()).has_value());
  const std::string dir = folder().string();
  platform::disk::clear_log();
  ASSERT_TRUE(store::save(store::WARM, json::Json::array()).has_value());
  const auto log = platform::disk::log();
  EXPECT_EQ(testing_support::temp_names_masked(log), (std::vector<std::string>{
                                                         "sync " + dir + "/warm.N.tmp",
                                                         "rename " + dir + "/warm.N.tmp " + dir + "/warm.json",
                                                         "sync folder " + dir,
                                                     }));
  // The file flushed is the one renamed.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[1].starts_with("rename " + log[0].substr(5) + " ")) << log[0] << "\n" << log[1];

  struct Case {
    const char* kind;  // the call that fails
    std::string text;  // the error save gives
    std::string file;  // warm.json afterwards
    bool tmp_left;     // a temporary file afterwards
  };
  const Case cases[] = {
      {"sync", "Input/output error (os error 5)", "[]", false},
      {"rename", "Input/output error (os error 5)", "[]", false},
      // Renamed already: the new text is in place, but may not survive a
      // power cut, which the caller hears of.
      {"sync folder", "Input/output error (os error 5)", "{\n  \"k\": 1\n}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(store::save(store::WARM, json::Json::array()).has_value());
    platform::disk::fail_next(c.kind, EIO);
    auto saved = store::save(store::WARM, json::Json::parse(R"({"k": 1})"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().fmt(), c.text);
    EXPECT_EQ(slurp(folder() / "warm.json"), c.file);
    EXPECT_EQ(testing_support::temp_files_in(folder()).size(), c.tmp_left ? 1u : 0u);
  }
}

// A removal survives a power cut like a save: the folder that held the name
// is flushed before remove_file returns. What the program removes is the
// login agent, so that is the file here.
TEST_F(StoreTest, RemovingAFileFlushesItsFolderBeforeReturning) {
  const fs::path dir = env_.home() / "Library/LaunchAgents";
  const fs::path file = dir / "app.quillhaven.login.plist";
  const std::string removed = "remove " + file.string(), synced = "sync folder " + dir.string();
  enum class There { File, NoFile, NoFolder, AFolder };
  struct Case {
    const char* what;
    There there;
    const char* fails;  // the disk call that fails with EIO, if any
    std::vector<std::string> log;
    std::string error;  // empty: it succeeds
    bool file_after;
  };
  const Case cases[] = {
      {"removed", There::File, nullptr, {removed, synced}, "", false},
      // An earlier removal whose flush failed becomes durable now.
      {"already gone", There::NoFile, nullptr, {removed, synced}, "", false},
      {"no folder either", There::NoFolder, nullptr, {removed, synced}, "", false},
      {"a folder in its place", There::AFolder, nullptr, {removed}, "Is a directory (os error 21)", true},
      {"removal fails", There::File, "remove", {removed}, "Input/output error (os error 5)", true},
      // Removed already, but it may come back after a power cut: reported.
      {"flush fails", There::File, "sync folder", {removed, synced}, "Input/output error (os error 5)", false},
      {"flush fails, already gone", There::NoFile, "sync folder", {removed, synced},
       "Input/output error (os error 5)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    if (c.there != There::NoFolder) fs::create_directories(dir);
    if (c.there == There::File) put(file, "agent");
    if (c.there == There::AFolder) fs::create_directories(file);
    if (c.fails) platform::disk::fail_next(c.fails, EIO);
    platform::disk::clear_log();
    auto done = store::remove_file(file);
    EXPECT_EQ(platform::disk::log(), c.log);
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().fmt();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().fmt(), c.error);
    }
    EXPECT_EQ(fs::exists(file), c.file_after);
  }
}

TEST_F(StoreTest, TemporaryFilesAreNamedAfterTheTargetWithTheExtensionTmp) {
  struct Case {
    const char* target;
    const char* name;
    bool is_temp;
  };
  const Case cases[] = {
      {"/h/warm.json", "warm.4242-0.tmp", true},
      {"/h/warm.json", "warm.1-123456789.tmp", true},
      {"/h/app.quillhaven.login.plist", "app.quillhaven.login.77-3.tmp", true},
      {"/h/warm.json", "warm.tmp", false},
      {"/h/warm.json", "warm.4242.tmp", false},
      {"/h/warm.json", "warm.-1.tmp", false},
      {"/h/warm.json", "warm.1-.tmp", false},
      {"/h/warm.json", "warm.4x-1.tmp", false},
      {"/h/warm.json", "names.4242-0.tmp", false},
      {"/h/warm.json", "warm.4242-0.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.name);
    EXPECT_EQ(store::is_temp_name(c.target, c.name), c.is_temp);
  }
}

TEST_F(StoreTest, WithoutHomeSomeFilesStayInMemoryAndOthersFail) {
  ::unsetenv("HOME");
  for (const store::File& file : store::ALL) {
    SCOPED_TRACE(file.name);
    auto saved = store::save(file, json::Json::object());
    if (file.no_folder == store::NoFolder::KeepInMemory) {
      EXPECT_TRUE(saved.has_value());
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().fmt(), "no data folder");
    }
  }
  EXPECT_FALSE(fs::exists(env_.home() / "Library"));
}

TEST_F(StoreTest, HomeThatDoesNotExistYetIsCreated) {
  fs::path home = env_.root() / "not" / "yet";
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(store::save(store::WARM, json::Json::object()).has_value());
  EXPECT_EQ(slurp(home / "Library/Application Support/Quillhaven/warm.json"), "{}");
}

TEST_F(StoreTest, FolderThatCannotBeCreatedIsReportedForEveryFile) {
  fs::path blocker = env_.root() / "plain-file";
  put(blocker, "x");
  ::setenv("HOME", blocker.c_str(), 1);
  for (const store::File& file : store::ALL) {
    SCOPED_TRACE(file.name);
    auto saved = store::save(file, json::Json::object());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().fmt(), "Not a directory (os error 20)");
  }
}

TEST_F(StoreTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  // A folder in the file's place cannot be replaced by a rename.
  fs::create_directories(folder() / "warm.json" / "inside");
  auto saved = store::save(store::WARM, json::Json::parse(R"({"1-2-3": 0.5})"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().fmt(), "Is a directory (os error 21)");
  EXPECT_EQ(testing_support::temp_files_in(folder()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(folder() / "warm.json" / "inside"));
}

TEST_F(StoreTest, InterruptedWriteLeavesTheOldFileWhole) {
  auto old_value = json::Json::parse(R"({"k": "old"})");
  json::Json big = json::Json::object();
  big["k"] = std::string(4096, 'n');
  for (const store::File& file : store::ALL) {
    SCOPED_TRACE(file.name);
    ASSERT_TRUE(store::save(file, old_value).has_value());
    std::string before = slurp(folder() / file.name);
    Result<void> saved;
    {
      testing_support::WriteLimit limit(1024);
      saved = store::save(file, big);
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().fmt(), "File too large (os error 27)");
    EXPECT_EQ(slurp(folder() / file.name), before);
    EXPECT_EQ(testing_support::temp_files_in(folder()), std::vector<std::string>{});
  }
}

TEST_F(StoreTest, LockKeepsConcurrentLoadModifyWritesWhole) {
  auto bump = [] {
    for (int i = 0; i < 100; ++i) {
      auto guard = store::lock(store::NAMES);
      json::Json v = store::load<json::Json>(store::NAMES, numbers, json::Json::parse(R"({"n": 0})"));
      v["n"] = v["n"].get<int>() + 1;
      ASSERT_TRUE(store::save(store::NAMES, v).has_value());
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  EXPECT_EQ(slurp(folder() / "names.json"), "{\n  \"n\": 200\n}");
}

// Every way a file can be there and give nothing: the defaults are in force,
// one line says so (once, until the next save), and the save sets the file
// aside as "<name>.damaged" by a rename, so what cannot be read (a loop of
// links, a pipe) or must not be read whole (over the size bound) is kept
// too. A folder is left where it is and saves fail until it is moved.
TEST_F(StoreTest, FilesThatGiveNothingAreToldOnceAndSetAsideByTheNextSave) {
  enum class Kept { Text, Link, Pipe, Size, Nothing };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string told;   // after the path
    std::string error;  // of the first save; "" when it lands
    Kept kept;
  };
  const std::string keeps = ": the defaults are in force; the next save keeps it as ";
  const Case cases[] = {
      {"garbage", [](const fs::path& p) { put(p, "{oops"); },
       " is damaged: the defaults are in force; the next save keeps its text as ", "", Kept::Text},
      {"a loop of links", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       " cannot be read (Too many levels of symbolic links (os error 40))" + keeps, "", Kept::Link},
      // Opened without waiting for a writer, so reading does not hang.
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " cannot be read (not a plain file)" + keeps, "", Kept::Pipe},
      // Judged by its size: 100 MB that were never written are never read.
      {"100 MB", [](const fs::path& p) { put(p, "{"); fs::resize_file(p, 100'000'000); },
       " is larger than 1 MiB" + keeps, "", Kept::Size},
      {"valid JSON one byte over the bound",
       [](const fs::path& p) { put(p, "{\"a\": 1}" + std::string(store::kMaxFileSize - 7, ' ')); },
       " is larger than 1 MiB" + keeps, "", Kept::Size},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       " is a folder: the defaults are in force, and saving fails until it is moved",
       "Is a directory (os error 21)", Kept::Nothing},
  };
  for (const store::File& file : store::ALL) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file.name) + ": " + c.what);
      const fs::path p = folder() / file.name;
      const fs::path kept = store::damaged_path(p);
      fs::create_directories(folder());
      c.make(p);
      const auto made = fs::symlink_status(p);
      const uintmax_t size = c.kept == Kept::Size ? fs::file_size(p) : 0;

      testing::internal::CaptureStderr();
      EXPECT_EQ(json::dump(store::load<json::Json>(file, numbers, kFallback)), R"({"fallback":true})");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), p.string() + c.told + (c.kept == Kept::Nothing ? "" : kept.string()) + "\n");
      // Told once.
      testing::internal::CaptureStderr();
      (void)store::load<json::Json>(file, numbers, kFallback);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

      auto saved = store::save(file, json::Json{{"a", 2}});
      testing::internal::CaptureStderr();
      if (c.error.empty()) {
        ASSERT_TRUE(saved.has_value()) << saved.error().fmt();
        EXPECT_EQ(slurp(p), "{\n  \"a\": 2\n}");
        EXPECT_EQ(store::read(file), (json::Json{{"a", 2}}));
      } else {
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().fmt(), c.error);
        EXPECT_TRUE(fs::exists(p / "inside"));
        // Still told once: the finding stands until a save lands.
        (void)store::load<json::Json>(file, numbers, kFallback);
        EXPECT_EQ(store::save(file, json::Json{{"a", 2}}).error().fmt(), c.error);
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      const auto set_aside = fs::symlink_status(kept);
      switch (c.kept) {
        case Kept::Text:
          EXPECT_EQ(slurp(kept), "{oops");
          break;
        case Kept::Link:
          EXPECT_EQ(set_aside.type(), fs::file_type::symlink);
          EXPECT_EQ(fs::read_symlink(kept), p.filename());
          break;
        case Kept::Pipe:
          EXPECT_EQ(set_aside.type(), fs::file_type::fifo);
          break;
        case Kept::Size:
          EXPECT_EQ(set_aside.type(), made.type());
          EXPECT_EQ(fs::file_size(kept), size);
          break;
        case Kept::Nothing:
          EXPECT_FALSE(fs::exists(set_aside));
          break;
      }
      EXPECT_EQ(testing_support::temp_files_in(folder()), std::vector<std::string>{});
      fs::remove_all(p);
      fs::remove_all(kept);
    }
  }
}

TEST_F(StoreTest, LeftoverTemporaryFilesOfTheSettingsFilesAreRemoved) {
  const std::vector<std::string> leftovers = {"prefs.12-3.tmp", "names.4242-0.tmp", "warm.tmp"};
  const std::vector<std::string> others = {"prefs.json", "other.12-3.tmp", "prefs.json.damaged", "notes.tmp"};
  for (const auto& name : leftovers) put(folder() / name, "{");
  for (const auto& name : others) put(folder() / name, "{");
  store::remove_leftover_temps();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(folder() / name)) << name;
  // Nothing to do without a data folder, or before it exists.
  fs::remove_all(folder());
  store::remove_leftover_temps();
  ::unsetenv("HOME");
  store::remove_leftover_temps();
}

TEST_F(StoreTest, AFileAtTheSizeBoundIsReadWhole) {
  put(folder() / "warm.json", "{\"a\": 1}" + std::string(store::kMaxFileSize - 8, ' '));
  ASSERT_EQ(fs::file_size(folder() / "warm.json"), store::kMaxFileSize);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store::read(store::WARM), (json::Json{{"a", 1}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Writers of one file at once, in two processes and in two threads that
// share no lock: each write has its own temporary file, so every one lands
// whole, and a reader always finds one writer's whole text.
TEST_F(StoreTest, WritersOfOneFileAtOnceEachLandWholeAndTheFileAlwaysParses) {
  constexpr int kWrites = 200;
  const fs::path p = folder() / "names.json";
  auto text_of = [](const std::string& writer, int i) {
    return json::dump(json::Json{{"writer", writer}, {"i", i}, {"pad", std::string(static_cast<size_t>(i) * 7, 'x')}}, 2);
  };
  ASSERT_TRUE(store::save_text(store::NAMES, text_of("start", 0)));

  // The other process writes through save, as a second copy of the program would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    for (int i = 0; i < kWrites; ++i) failed += store::save_text(store::NAMES, text_of("process", i)) ? 0 : 1;
    ::_exit(failed == 0 ? 0 : 1);
  }

  std::atomic<int> failed{0};
  std::atomic<bool> writing{true};
  auto writer = [&](const std::string& name) {
    for (int i = 0; i < kWrites; ++i) {
      if (!store::replace_file(p, text_of(name, i))) ++failed;
    }
  };
  std::vector<std::string> torn;
  int reads = 0;
  std::thread reader([&] {
    while (writing) {
      const std::string text = slurp(p);
      auto v = json::Json::parse(text, nullptr, false);
      const bool whole = !v.is_discarded() && v.is_object() && v.value("writer", json::Json()).is_string() &&
                         v.value("i", json::Json()).is_number_integer() &&
                         text == text_of(v["writer"].get<std::string>(), v["i"].get<int>());
      if (!whole) torn.push_back(text);
      ++reads;
    }
  });
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  writing = false;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(torn.size(), 0u) << torn.front();
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(json::Json::accept(slurp(p)));
  EXPECT_EQ(testing_support::temp_files_in(folder()), std::vector<std::string>{});
}

}  // namespace
