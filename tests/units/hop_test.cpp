// Which redirects stay with the origin that secrets were given for.
#include <gtest/gtest.h>

#include "request_headers.h"

using xfer::Hop;
using xfer::hopBetween;

TEST(Hop, samePortWrittenOrNotIsTheSameOrigin) {
  EXPECT_EQ(hopBetween("http://host/a", "http://host/b?c#d"), Hop::SameOrigin);
  EXPECT_EQ(hopBetween("http://host/a", "http://host:80/"), Hop::SameOrigin);
  EXPECT_EQ(hopBetween("https://host:443", "https://host/"), Hop::SameOrigin);
  EXPECT_EQ(hopBetween("http://host:8080/a", "http://host:8080/b"), Hop::SameOrigin);
  EXPECT_EQ(hopBetween("http://[fe80::1%25eth0]/a", "http://[fe80::1%25eth0]/b"), Hop::SameOrigin);
}

TEST(Hop, lettersCaseAndLoginDoNotMatter) {
  EXPECT_EQ(hopBetween("HTTP://Host.Example/a", "http://hOST.eXAMPLE/a"), Hop::SameOrigin);
  EXPECT_EQ(hopBetween("http://user:word@host/", "http://host/"), Hop::SameOrigin);
  EXPECT_EQ(hopBetween("host/a", "http://host/b"), Hop::SameOrigin) << "libcurl guesses the scheme too";
}

TEST(Hop, movingToHttpsOnTheStandardPortsIsAnUpgrade) {
  EXPECT_EQ(hopBetween("http://host/a", "https://host/a"), Hop::Upgrade);
  EXPECT_EQ(hopBetween("http://host:80/a", "https://HOST:443/a"), Hop::Upgrade);
}

TEST(Hop, everyOtherChangeOfSchemeOrPortLeavesTheOrigin) {
  EXPECT_EQ(hopBetween("https://host/", "http://host/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host:8080/", "https://host:8443/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host/", "https://host:8443/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host:8080/", "https://host/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host:443/", "https://host:443/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host:80/", "https://host:80/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host/", "http://host:81/"), Hop::Elsewhere);
}

TEST(Hop, anotherHostIsElsewhere) {
  EXPECT_EQ(hopBetween("http://host/", "http://host.example/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://example/", "http://sub.example/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host/", "https://other/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://localhost/", "http://127.0.0.1/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host/", "http://host@other/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://[fe80::1%25eth0]/", "http://[fe80::1%25eth1]/"), Hop::Elsewhere);
}

TEST(Hop, whatCannotBeReadIsElsewhere) {
  EXPECT_EQ(hopBetween("", ""), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host/", "http://ho st/"), Hop::Elsewhere);
  EXPECT_EQ(hopBetween("http://host:99999/", "http://host:99999/"), Hop::Elsewhere);
}
