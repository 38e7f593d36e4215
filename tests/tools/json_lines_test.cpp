#include "json_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using xfer::JobState;
using xfer_get::jsonEnd;
using xfer_get::JsonEnd;
using xfer_get::jsonNote;
using xfer_get::JsonNote;
using xfer_get::jsonProgress;
using xfer_get::jsonStart;

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// The members of a line in their order: texts without their escapes and between quotes, all else as it is written.
// Strict: throws at whatever the format does not allow.
class Reader {
 public:
  using Members = std::vector<std::pair<std::string, std::string>>;

  explicit Reader(std::string_view line) : rest_(line) {}

  Members members() {
    Members members;
    take('{');
    do {
      std::string name = text();
      take(':');
      members.emplace_back(std::move(name), rest_.substr(0, 1) == "\"" ? "\"" + text() + "\"" : literal());
    } while (took(','));
    take('}');
    take('\n');
    if (!rest_.empty()) fail("more than a line");
    return members;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at: " + std::string(rest_));
  }

  bool took(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  void take(char c) {
    if (!took(c)) fail(std::string("no ") + c);
  }

  std::string text() {
    std::string text;
    for (take('"'); !took('"');) {
      if (rest_.empty() || static_cast<unsigned char>(rest_[0]) < 0x20) fail("a control character");
      if (took('\\')) {
        text += escaped();
      } else {
        text += rest_[0];
        rest_.remove_prefix(1);
      }
    }
    return text;
  }

  std::string escaped() {
    const std::string_view plain = "\"\\nrt";
    const char c = rest_.empty() ? ' ' : rest_[0];
    if (const std::size_t at = plain.find(c); at != std::string_view::npos) {
      rest_.remove_prefix(1);
      return std::string(1, "\"\\\n\r\t"[at]);
    }
    take('u');
    const std::string digits(rest_.substr(0, 4));
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos || digits.size() != 4) fail("no digits");
    rest_.remove_prefix(4);
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 16);
    const auto byte = [](unsigned long bits) { return std::string(1, static_cast<char>(bits)); };
    if (value < 0x80) return byte(value);
    if (value < 0x800) return byte(0xC0 | value >> 6U) + byte(0x80 | (value & 0x3FU));
    return byte(0xE0 | value >> 12U) + byte(0x80 | (value >> 6U & 0x3FU)) + byte(0x80 | (value & 0x3FU));
  }

  std::string literal() {
    std::string literal(rest_.substr(0, rest_.find_first_of(",}")));
    rest_.remove_prefix(literal.size());
    if (literal == "null") return literal;
    static const std::regex number("-?(0|[1-9][0-9]*)(\\.[0-9]+)?");  // no exponent
    if (!std::regex_match(literal, number)) fail("no number: " + literal);
    return literal;
  }

  std::string_view rest_;
};

using Members = Reader::Members;

Members read(const std::string& line) {
  return Reader(line).members();
}

std::string member(const std::string& line, const std::string& name) {
  for (const auto& [key, value] : read(line)) {
    if (key == name) return value;
  }
  return "none";
}

TEST(JsonLines, startNamesTheUrlAndTheFile) {
  EXPECT_EQ(jsonStart(1, "https://me:secret@host/a?b=c", "dir/a \"file\""),
            "{\"event\":\"start\",\"id\":1,\"url\":\"https://host/a?b=c\",\"file\":\"dir/a \\\"file\\\"\"}\n");
}

TEST(JsonLines, progressTellsWhatIsKnown) {
  EXPECT_EQ(jsonProgress(2, {10, 20, 5, 4, JobState::Running}),
            "{\"event\":\"progress\",\"id\":2,\"bytes\":10,\"total\":20,\"bytesPerSec\":5,\"connections\":4,"
            "\"state\":\"running\"}\n");
  EXPECT_EQ(jsonProgress(2, {10, std::nullopt, 0, 0, JobState::Probing}),
            "{\"event\":\"progress\",\"id\":2,\"bytes\":10,\"total\":null,\"bytesPerSec\":0,\"connections\":0,"
            "\"state\":\"asking\"}\n");
}

TEST(JsonLines, stateHasANameForEachOne) {
  const auto name = [](JobState state) { return member(jsonProgress(1, {0, 0, 0, 0, state}), "state"); };
  EXPECT_EQ(name(JobState::Idle), "\"asking\"");
  EXPECT_EQ(name(JobState::Paused), "\"paused\"");
  EXPECT_EQ(name(JobState::Cancelling), "\"cancelling\"");
  EXPECT_EQ(name(JobState::Completed), "\"completed\"");
  EXPECT_EQ(name(JobState::Failed), "\"failed\"");
  EXPECT_EQ(name(JobState::Cancelled), "\"cancelled\"");
}

TEST(JsonLines, noteTellsWhatHasHappened) {
  EXPECT_EQ(jsonNote(3, {JsonNote::Kind::TriedAgain, "timed out", 28, 0, 500}),
            "{\"event\":\"note\",\"id\":3,\"kind\":\"triedAgain\",\"text\":\"timed out\",\"code\":28,\"httpStatus\":0,"
            "\"waitMs\":500}\n");
  EXPECT_EQ(member(jsonNote(3, {JsonNote::Kind::GivenUp, "", 0, 0, 0}), "kind"), "\"givenUp\"");
  EXPECT_EQ(member(jsonNote(3, {JsonNote::Kind::HostLeftAlone, "", 0, 503, 0}), "kind"), "\"hostLeftAlone\"");
  EXPECT_EQ(member(jsonNote(3, {JsonNote::Kind::HostLeftAlone, "", -1, 503, 0}), "code"), "-1");
  EXPECT_EQ(member(jsonNote(3, {JsonNote::Kind::HostLeftAlone, "", -1, 503, 0}), "httpStatus"), "503");
}

TEST(JsonLines, endTellsHowItWent) {
  JsonEnd end;
  end.bytes = 20;
  end.total = 20;
  end.durationMs = 1234;
  end.file = "a.iso";
  end.checksum = JsonEnd::Check::Ok;
  EXPECT_EQ(jsonEnd(1, end),
            "{\"event\":\"end\",\"id\":1,\"result\":\"completed\",\"exitCode\":0,\"bytes\":20,\"total\":20,"
            "\"seconds\":1.234,\"code\":0,\"httpStatus\":0,\"message\":null,\"file\":\"a.iso\",\"checksum\":\"ok\"}\n");
  end = {};
  end.result = JsonEnd::Result::Failed;
  end.exitCode = 5;
  end.code = 18;
  end.httpStatus = 404;
  end.message = "not there";
  EXPECT_EQ(jsonEnd(1, end),
            "{\"event\":\"end\",\"id\":1,\"result\":\"failed\",\"exitCode\":5,\"bytes\":0,\"total\":null,"
            "\"seconds\":0.000,\"code\":18,\"httpStatus\":404,\"message\":\"not there\",\"file\":null,"
            "\"checksum\":null}\n");
  end.result = JsonEnd::Result::Cancelled;
  end.checksum = JsonEnd::Check::Differs;
  EXPECT_EQ(member(jsonEnd(1, end), "result"), "\"cancelled\"");
  EXPECT_EQ(member(jsonEnd(1, end), "checksum"), "\"differs\"");
}

TEST(JsonLines, membersAreTheSameWhateverIsKnown) {
  const auto namesOf = [](const Members& members) {
    std::vector<std::string> names;
    for (const auto& [name, value] : members) names.push_back(name);
    return names;
  };
  JsonEnd end;
  end.total = 1;
  end.message = end.file = "x";
  end.checksum = JsonEnd::Check::Ok;
  EXPECT_EQ(namesOf(read(jsonEnd(1, {}))), namesOf(read(jsonEnd(1, end))));
  EXPECT_EQ(namesOf(read(jsonProgress(1, {}))), namesOf(read(jsonProgress(1, {1, 1, 1, 1, JobState::Paused}))));
}

TEST(JsonLines, numbersAreExact) {
  const std::string line = jsonProgress(kMost, {kMost, kMost, kMost, 4294967295U, JobState::Running});
  for (const char* const name : {"id", "bytes", "total", "bytesPerSec"}) {
    EXPECT_EQ(member(line, name), "18446744073709551615") << name;
  }
  EXPECT_EQ(member(line, "connections"), "4294967295");
  JsonEnd end;
  end.durationMs = kMost;
  EXPECT_EQ(member(jsonEnd(1, end), "seconds"), "18446744073709551.615");
  end.durationMs = 60'005;
  EXPECT_EQ(member(jsonEnd(1, end), "seconds"), "60.005");
}

TEST(JsonLines, bytesAreNeverMoreThanTheTotal) {
  EXPECT_EQ(member(jsonProgress(1, {30, 20, 0, 0, JobState::Running}), "bytes"), "20");
  EXPECT_EQ(member(jsonProgress(1, {30, std::nullopt, 0, 0, JobState::Running}), "bytes"), "30");
  JsonEnd end;
  end.bytes = 30;
  end.total = 20;
  EXPECT_EQ(member(jsonEnd(1, end), "bytes"), "20");
}

TEST(JsonLines, textComesBackAsItWas) {
  std::string text;
  for (unsigned c = 0; c < 0x80; ++c) text += static_cast<char>(c);
  text += "\u0080\u009B é 資料 👍🏽 \u202E\u2066\u2028 \uFFFF \U0010FFFF";
  EXPECT_EQ(member(jsonStart(1, "", text), "file"), "\"" + text + "\"");
}

TEST(JsonLines, nothingInATextOrdersATerminal) {
  std::string text;
  for (unsigned c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  for (unsigned c = 0x80; c < 0xA0; ++c) text += std::string("\xC2") + static_cast<char>(c);
  text += "\x7F\u202E\u2066\u2028";
  const std::string line = jsonStart(1, text, text);
  for (const char c : line.substr(0, line.size() - 1)) EXPECT_TRUE(c >= ' ' && c <= '~') << static_cast<int>(c);
  EXPECT_EQ(line.back(), '\n');
}

TEST(JsonLines, invalidTextIsReplaced) {
  EXPECT_EQ(member(jsonStart(1, "", "a\xFFz\xE2\x82"), "file"), "\"a\uFFFDz\uFFFD\"");
  EXPECT_EQ(member(jsonStart(1, "", "\xED\xA0\x80"), "file"), "\"\uFFFD\uFFFD\uFFFD\"") << "a surrogate";
}

}  // namespace
