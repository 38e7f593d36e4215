// A cookie and a login stay with the origin that they were given for, whoever redirects.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/job_run.h"
#include "support/pattern.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "xfer/fetch.h"

namespace {

using support::full200;
using support::patternFile;
using support::ReceivedRequest;
using support::ScriptedServer;
using Lines = std::vector<std::string>;

// The same server under another name is another host.
std::string byName(const ScriptedServer& server, const std::string& path) {
  return "http://localhost:" + std::to_string(server.port()) + path;
}

// /go/<n> leads to the n-th of these targets, any other path is a file of 1000 bytes.
support::Handler leadingTo(std::vector<std::string> targets) {
  return [targets = std::move(targets)](const ReceivedRequest& request) {
    const std::string path = request.path();
    if (path.starts_with("/go/")) return support::redirect(302, targets.at(std::stoul(path.substr(4))));
    return patternFile(1000)(request);
  };
}

struct Given {
  std::string cookie;
  Lines lines;
};

xfer::Response fetchWith(const std::string& url, const Given& given) {
  xfer::Request request;
  request.url = url;
  request.cookie = given.cookie;
  request.headers = given.lines;
  return xfer::fetch(request);
}

std::string secretsOf(const ReceivedRequest& request) {
  return request.header("Cookie").value_or("-") + "|" + request.header("Authorization").value_or("-");
}

const Given kBoth{"session=1", {"Authorization: Bearer x", "X-Other: y"}};

class Secrets : public testing::Test {
 protected:
  // Fetches /go/0 of the first server and tells with which secrets each request came, in order of arrival at either.
  [[nodiscard]] static std::string seen(const ScriptedServer& server) {
    std::string all;
    for (const ReceivedRequest& request : server.requests()) all += request.path() + " " + secretsOf(request) + "\n";
    return all;
  }

  const support::TempDir folder_;
};

TEST_F(Secrets, anotherPortGetsNeitherCookieNorLogin) {
  const ScriptedServer other(patternFile(1000));
  const ScriptedServer server(leadingTo({other.url("/file")}));
  EXPECT_EQ(fetchWith(server.url("/go/0"), kBoth).body, support::patternBytes(0, 1000));
  EXPECT_EQ(seen(server), "/go/0 session=1|Bearer x\n");
  EXPECT_EQ(seen(other), "/file -|-\n");
  EXPECT_EQ(other.requests().at(0).header("X-Other"), "y") << "other lines follow";
  EXPECT_EQ(other.requests().at(0).header("Accept"), "*/*");
}

TEST_F(Secrets, anotherHostNameOnTheSamePortGetsNeither) {
  ScriptedServer server(patternFile(1000));
  server.setHandler(leadingTo({byName(server, "/file")}));
  EXPECT_EQ(fetchWith(server.url("/go/0"), kBoth).body, support::patternBytes(0, 1000));
  EXPECT_EQ(seen(server), "/go/0 session=1|Bearer x\n/file -|-\n");
}

TEST_F(Secrets, sameOriginKeepsThemOverAllRedirects) {
  ScriptedServer server(patternFile(1000));
  server.setHandler(
      leadingTo({"/go/1", server.url("/go/2"), "//127.0.0.1:" + std::to_string(server.port()) + "/file"}));
  fetchWith(server.url("/go/0"), kBoth);
  EXPECT_EQ(seen(server),
            "/go/0 session=1|Bearer x\n/go/1 session=1|Bearer x\n/go/2 session=1|Bearer x\n"
            "/file session=1|Bearer x\n");
}

TEST_F(Secrets, comingBackBringsThemBack) {
  ScriptedServer server(patternFile(1000));
  ScriptedServer other(patternFile(1000));
  server.setHandler(leadingTo({other.url("/go/0"), other.url("/go/1")}));
  other.setHandler(leadingTo({server.url("/go/1"), server.url("/file")}));
  const xfer::Response response = fetchWith(server.url("/go/0"), kBoth);
  EXPECT_EQ(response.body, support::patternBytes(0, 1000));
  EXPECT_EQ(seen(server), "/go/0 session=1|Bearer x\n/go/1 session=1|Bearer x\n/file session=1|Bearer x\n");
  EXPECT_EQ(seen(other), "/go/0 -|-\n/go/1 -|-\n");
}

TEST_F(Secrets, callersCookieLineWinsAtHomeAndStaysThereToo) {
  const Given given{"session=1", {"cookie: own=2"}};
  ScriptedServer server(patternFile(1000));
  ScriptedServer other(patternFile(1000));
  server.setHandler(leadingTo({other.url("/go/0")}));
  other.setHandler(leadingTo({server.url("/file")}));
  fetchWith(server.url("/go/0"), given);
  EXPECT_EQ(seen(server), "/go/0 own=2|-\n/file own=2|-\n");
  EXPECT_EQ(seen(other), "/go/0 -|-\n");
}

TEST_F(Secrets, everySpellingOfASecretLineStays) {
  for (const char* line : {"COOKIE: a=b", "Cookie : a=b", "authorization: Basic eA==", "AUTHORIZATION:Basic eA=="}) {
    const ScriptedServer other(patternFile(1000));
    const ScriptedServer server(leadingTo({other.url("/file")}));
    fetchWith(server.url("/go/0"), {"", {line}});
    const std::string value = std::string(line).substr(std::string(line).find(':') + 1);
    EXPECT_NE(server.requests().at(0).head.find(value), std::string::npos) << line;
    EXPECT_EQ(other.requests().at(0).head.find(value), std::string::npos) << line;
  }
}

TEST_F(Secrets, linesThatOnlyBeginAlikeFollow) {
  const ScriptedServer other(patternFile(1000));
  const ScriptedServer server(leadingTo({other.url("/file")}));
  fetchWith(server.url("/go/0"), {"a=b", {"Cookie-Policy: x", "X-Authorization: y", "Authorization-Info: z"}});
  const ReceivedRequest arrived = other.requests().at(0);
  EXPECT_EQ(arrived.header("Cookie-Policy"), "x");
  EXPECT_EQ(arrived.header("X-Authorization"), "y");
  EXPECT_EQ(arrived.header("Authorization-Info"), "z");
  EXPECT_EQ(arrived.header("Cookie"), std::nullopt);
}

TEST_F(Secrets, loginOfTheUrlStaysWithItsHost) {
  const ScriptedServer other(patternFile(1000));
  const ScriptedServer server(leadingTo({"/go/1", other.url("/file")}));
  const std::string login = "http://user:word@127.0.0.1:" + std::to_string(server.port());
  fetchWith(login + "/go/0", {"session=1", {}});
  EXPECT_EQ(seen(server), "/go/0 session=1|Basic dXNlcjp3b3Jk\n/go/1 session=1|Basic dXNlcjp3b3Jk\n");
  EXPECT_EQ(seen(other), "/file -|-\n");
}

TEST_F(Secrets, redirectsOfAProbeAndOfEachRangeLoseThem) {
  const ScriptedServer other(patternFile(1000));
  const ScriptedServer server(leadingTo({other.url("/file")}));
  xfer::DownloadRequest request = support::requestFor(server.url("/go/0"), folder_.file("out"));
  request.cookie = kBoth.cookie;
  request.headers = kBoth.lines;
  xfer::DownloadJob job(request, support::chunksOf(250, 2), support::planUnderTest(250));
  EXPECT_EQ(support::run(job).state, xfer::JobState::Completed);
  EXPECT_EQ(support::patternError(folder_.file("out"), 1000), "");
  if (support::adaptivePlan()) {
    ASSERT_GE(server.requests().size(), 2U);
    ASSERT_EQ(other.requests().size(), server.requests().size());
  } else {
    ASSERT_EQ(server.requests().size(), 5U);
    ASSERT_EQ(other.requests().size(), 5U);
  }
  for (const ReceivedRequest& asked : server.requests()) EXPECT_EQ(secretsOf(asked), "session=1|Bearer x");
  for (const ReceivedRequest& asked : other.requests()) {
    EXPECT_EQ(secretsOf(asked), "-|-");
    EXPECT_TRUE(asked.range.has_value());
  }
}

TEST_F(Secrets, rangeThatIsTriedAgainAfterARedirectHasThemAgain) {
  const support::Tally tries;
  const ScriptedServer other([tries](const ReceivedRequest& request) {
    return tries.add(0) == 0 ? support::status(503) : patternFile(1000)(request);
  });
  const ScriptedServer server(leadingTo({other.url("/file")}));
  xfer::DownloadRequest request = support::requestFor(server.url("/go/0"), folder_.file("out"), 1000);
  request.cookie = kBoth.cookie;
  request.headers = kBoth.lines;
  xfer::DownloadPolicy policy;
  xfer::DownloadJob job(request, policy, support::planUnderTest());
  EXPECT_EQ(support::run(job).state, xfer::JobState::Completed);
  EXPECT_EQ(seen(server), "/go/0 session=1|Bearer x\n/go/0 session=1|Bearer x\n");
  EXPECT_EQ(seen(other), "/file -|-\n/file -|-\n");
}

}  // namespace
