#include "url.h"

#include <gtest/gtest.h>

namespace {

using xfer_get::isHttpUrl;
using xfer_get::urlWithoutLogin;

TEST(HttpUrl, isToldByItsBeginningInAnyCase) {
  EXPECT_TRUE(isHttpUrl("http://a/b"));
  EXPECT_TRUE(isHttpUrl("HTTPS://a/b"));
  for (const char* const text : {"", "http:", "http:/a", "ftp://a/http://b", " http://a", "a.bin", "httpx://a"}) {
    EXPECT_FALSE(isHttpUrl(text)) << text;
  }
}

TEST(UrlWithoutLogin, dropsUserAndPassword) {
  EXPECT_EQ(urlWithoutLogin("https://me:secret@host/a"), "https://host/a");
  EXPECT_EQ(urlWithoutLogin("https://me@host"), "https://host");
  EXPECT_EQ(urlWithoutLogin("http://me:s@cr@t@host:80?q"), "http://host:80?q");
  EXPECT_EQ(urlWithoutLogin("http://me:s\\e@host/"), "http://host/");
  EXPECT_EQ(urlWithoutLogin("http:///me:secret@host/"), "http:///host/") << "libcurl takes it";
  EXPECT_EQ(urlWithoutLogin("http:/me:secret@host/"), "http:/host/");
  EXPECT_EQ(urlWithoutLogin("me:secret@host/a"), "host/a") << "without a scheme";
  EXPECT_EQ(urlWithoutLogin("HTTP://me:secret@[::1]:80/"), "HTTP://[::1]:80/");
  EXPECT_EQ(urlWithoutLogin("http://me:secret@"), "http://");
}

TEST(UrlWithoutLogin, keepsAllElse) {
  for (const char* const url : {"", "http://", "http:", "https://host/a@b", "https://host?a@b", "https://host#a@b",
                                "host/a@b", "http://[::1]/a:b@c", "http://host:80/", "host:80/a@b"}) {
    EXPECT_EQ(urlWithoutLogin(url), url);
  }
}

}  // namespace
