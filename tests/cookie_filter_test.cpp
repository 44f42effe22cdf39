// The Cookie fields of a request's head are dropped as its bytes arrive,
// however the bytes are split between reads; nothing else is touched.
#include "platform/shell/cookie_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::http::CookieFilter;

// What passes of `bytes` read in pieces of the sizes `cuts` (the rest in
// one last piece), through `filter`, as the read buffer is given them.
std::string through(CookieFilter& filter, const std::string& bytes, const std::vector<size_t>& cuts) {
  std::string passed;
  size_t at = 0;
  auto read = [&](size_t n) {
    std::string space = std::string(filter.held()) + bytes.substr(at, n);
    at += n;
    passed.append(space.data(), filter.pass(space.data(), space.size()));
  };
  for (size_t n : cuts) read(n);
  read(bytes.size() - at);
  return passed;
}

struct Case {
  const char* what;
  std::string sent;
  std::optional<std::string> passed;  // none past the bound: where it is seen depends on the reads
  bool over = false;
};

const std::string kLine = "GET / HTTP/1.1\r\n";

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"no cookie", kLine + "Host: x\r\n\r\n", kLine + "Host: x\r\n\r\n"},
      {"a Cookie field among others", kLine + "Host: x\r\nCookie: a=1; b=2\r\nAccept: */*\r\n\r\n",
       kLine + "Host: x\r\nAccept: */*\r\n\r\n"},
      {"the last field", kLine + "Host: x\r\nCookie: a=1\r\n\r\n", kLine + "Host: x\r\n\r\n"},
      {"the first field", kLine + "Cookie: a=1\r\nHost: x\r\n\r\n", kLine + "Host: x\r\n\r\n"},
      {"any case, more than one", kLine + "cookie: a\r\nCOOKIE:b\r\nCoOkIe: c\r\nHost: x\r\n\r\n",
       kLine + "Host: x\r\n\r\n"},
      {"lines folded into it go with it", kLine + "Cookie: a=1\r\n b=2\r\n\tc=3\r\nHost: x\r\n\r\n",
       kLine + "Host: x\r\n\r\n"},
      {"lines folded into another field stay", kLine + "X-A: 1\r\n 2\r\nCookie: a\r\nX-B: 3\r\n 4\r\n\r\n",
       kLine + "X-A: 1\r\n 2\r\nX-B: 3\r\n 4\r\n\r\n"},
      {"fields whose names only begin or end so",
       kLine + "Cookies: 1\r\nCookie2: 2\r\nSet-Cookie: 3\r\nCooki: 4\r\nCookie : 5\r\n\r\n",
       kLine + "Cookies: 1\r\nCookie2: 2\r\nSet-Cookie: 3\r\nCooki: 4\r\nCookie : 5\r\n\r\n"},
      {"the body and what follows pass untouched",
       kLine + "Cookie: a\r\nContent-Length: 13\r\n\r\nCookie: b\r\n\r\nGET / HTTP/1.1\r\nCookie: c\r\n\r\n",
       kLine + "Content-Length: 13\r\n\r\nCookie: b\r\n\r\nGET / HTTP/1.1\r\nCookie: c\r\n\r\n"},
      {"a head ended by bare line feeds is not ended", kLine + "X: 1\n\nCookie: a\r\n\r\nCookie: b\r\n",
       kLine + "X: 1\n\n\r\n"},
      {"a field of 100 bytes, the bound", kLine + "Cookie: " + std::string(90, 'c') + "\r\n\r\n", kLine + "\r\n"},
      {"a field past the bound", kLine + "Cookie: " + std::string(91, 'c') + "\r\n\r\n", std::nullopt, true},
      {"the bound counts every Cookie field",
       kLine + "Cookie: " + std::string(41, 'c') + "\r\nCookie: " + std::string(41, 'c') + "\r\nX: 1\r\n\r\n",
       std::nullopt, true},
  };
  return all;
}

TEST(CookieFilterTest, DropsTheHeadsCookieFieldsWhereverTheReadsEnd) {
  for (const Case& c : cases()) {
    std::vector<std::vector<size_t>> splits = {{}, std::vector<size_t>(c.sent.size(), 1)};
    for (size_t cut = 1; cut < c.sent.size(); ++cut) splits.push_back({cut});
    for (const auto& cuts : splits) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(cuts.size() + 1) + " reads" +
                   (cuts.size() == 1 ? ", the first of " + std::to_string(cuts[0]) : ""));
      CookieFilter filter(100);
      const std::string passed = through(filter, c.sent, cuts);
      if (c.passed) {
        EXPECT_EQ(passed, *c.passed);
      }
      EXPECT_EQ(filter.over(), c.over);
      EXPECT_TRUE(filter.held().empty());
    }
  }
}

// After restart() the next request's head is filtered afresh, its bound
// counted from nothing; until then what follows a head passes as it is.
TEST(CookieFilterTest, EachRequestsHeadIsFilteredAfterRestart) {
  CookieFilter filter(20);
  const std::string head = kLine + "Cookie: " + std::string(10, 'a') + "\r\n\r\n";
  EXPECT_EQ(through(filter, head + "Cookie: x\r\n", {}), kLine + "\r\nCookie: x\r\n");
  EXPECT_TRUE(filter.head_over());
  for (int i = 0; i < 3; ++i) {
    filter.restart();
    EXPECT_FALSE(filter.head_over());
    EXPECT_EQ(through(filter, head, {20}), kLine + "\r\n");
    EXPECT_FALSE(filter.over());
  }
}

}  // namespace
