#include "short_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using xfer::ShortText;

namespace {

std::string withoutUserinfo(const std::string& text) {
  ShortText shortText;
  shortText.addWithoutUserinfo(text);
  return std::string(shortText.view());
}

std::string address(const std::string& url) {
  ShortText text;
  text.addAddress(url);
  return std::string(text.view());
}

TEST(ShortText, isOfTextsAndNumbers) {
  EXPECT_TRUE(ShortText().empty());
  EXPECT_EQ(ShortText::of("a", std::string("b"), 7U, std::numeric_limits<std::uint64_t>::max(), "").view(),
            "ab718446744073709551615");
  EXPECT_FALSE(ShortText::of(0U).empty());
}

TEST(ShortText, hasNoControlCharacters) {
  EXPECT_EQ(ShortText::of("a\r\n\x1b[1m\t\x7f\x1f ~").view(), "a???[1m??? ~");
  EXPECT_EQ(ShortText::of(std::string("\0\x01", 2)).view(), "??");
}

TEST(ShortText, endsWhereItIsFull) {
  ShortText text = ShortText::of(std::string(999, 'a'));
  text.add("bc");
  text.add("d");
  EXPECT_EQ(text.view(), std::string(999, 'a') + "b");
}

TEST(ShortText, cutsNoCharacter) {
  const std::string euro = "\xe2\x82\xac";
  ShortText text = ShortText::of(std::string(998, 'a'), euro);
  text.add("b");
  EXPECT_EQ(text.view(), std::string(998, 'a')) << "nothing follows what is left out";
  EXPECT_EQ(ShortText::of(std::string(997, 'a'), euro).view(), std::string(997, 'a') + euro);
  EXPECT_EQ(ShortText::of(euro, std::string(2000, '\x82')).view().size(), 3U) << "whatever it is";
}

TEST(ShortText, leavesOutTheLoginOfAnAddressInAText) {
  EXPECT_EQ(withoutUserinfo("no login here"), "no login here");
  EXPECT_EQ(withoutUserinfo("see http://user:pass@host/x"), "see http://host/x");
  EXPECT_EQ(withoutUserinfo("see http://us er:p@ss@host/x"), "see http://host/x");
  EXPECT_EQ(withoutUserinfo("Unsupported proxy syntax in 'us er:p'ss@host'"), "Unsupported proxy syntax in 'host'");
  EXPECT_EQ(withoutUserinfo("see http://us//er:pass@host/x"), "see http://host/x");
  EXPECT_EQ(withoutUserinfo("proxy user:pass@host is bad"), "proxy host is bad");
  EXPECT_EQ(withoutUserinfo("user:pass@host"), "host");
}

TEST(ShortText, tellsWhereAnAddressLeadsAndNoMore) {
  EXPECT_EQ(address("ftp://user:pass@host:21/a@b?key=1@2#part"), "ftp://host:21/a@b");
  EXPECT_EQ(address("ftp://u:p@ss@host"), "ftp://host");
  EXPECT_EQ(address("ftp://host#u:p@x"), "ftp://host");
  EXPECT_EQ(address("ftp:///user:pass@host/x"), "ftp:///host/x");
  EXPECT_EQ(address("ftp:/user:pass@host/x"), "ftp:/host/x");
  EXPECT_EQ(address("user:pass@host/x"), "host/x");
  EXPECT_EQ(address("m@il://host/x"), "m@il://host/x");
  EXPECT_EQ(address("ftp://"), "ftp://");
  EXPECT_EQ(address(""), "");
}

}  // namespace
