// The program as its users run it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/pattern.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/unused_port.h"
#include "terminal.h"

namespace {

using support::Finished;
using support::patternFile;
using support::ReceivedRequest;
using support::Reply;
using support::ScriptedServer;

constexpr std::uint64_t kSize = 5'000'003;

class XferGet : public testing::Test {
 protected:
  static std::vector<std::string> command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), support::siblingProgram("xfer-get"));
    return arguments;
  }

  // The proxies of whoever runs the tests are none of theirs.
  Finished get(const std::vector<std::string>& arguments, std::vector<std::string> environment = {"no_proxy=*"}) const {
    return support::runProcess(command(arguments), {.environment = std::move(environment), .folder = folder_.path()});
  }

  [[nodiscard]] std::string file(const std::string& name) const { return folder_.file(name); }

  const support::TempDir folder_;
};

TEST_F(XferGet, storesTheFileOverManyConnectionsAndOverOne) {
  ScriptedServer server(patternFile(kSize));
  for (const char* connections : {"8", "1"}) {
    const Finished done = get({server.url("/file"), file("out"), "-n", connections, "--overwrite"});
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(done.out, "") << "standard output is for --print and its kin";
    EXPECT_EQ(support::patternError(file("out"), kSize), "");
    EXPECT_NE(done.err.find("4.8 MiB at "), std::string::npos) << done.err;
  }
}

TEST_F(XferGet, tracesADownloadIntoAFile) {
  ScriptedServer server(patternFile(kSize));
  const std::string trace = file("trace \xc3\xa9.json");
  const Finished done = get({server.url("/file"), file("out"), "--trace", trace});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(support::patternError(file("out"), kSize), "");
  const std::string text = support::readFile(trace).value_or("");
  EXPECT_EQ(text.rfind("{\"displayTimeUnit\"", 0), 0U) << text;
  EXPECT_NE(text.find(" > 4.8 MiB\""), std::string::npos) << "the last byte's request: " << text;
  EXPECT_EQ(text.substr(text.size() - 5), "}\n]}\n") << text;
}

TEST_F(XferGet, beginsNoDownloadWhoseTraceCannotBeWritten) {
  ScriptedServer server(patternFile(1000));
  const std::string trace = file("missing/trace.json");
  const Finished done = get({server.url("/file"), file("out"), "--trace", trace});
  EXPECT_EQ(done.exitCode, 3);
  EXPECT_NE(done.err.find("the trace could not be written: " + trace), std::string::npos) << done.err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(support::listFolder(folder_.path()), std::vector<std::string>{});
}

TEST_F(XferGet, tracesNothingIntoTheFileThatItDownloads) {
  ScriptedServer server(patternFile(1000));
  const Finished done = get({server.url("/file"), file("out"), "--trace", file("out")});
  EXPECT_EQ(done.exitCode, 2);
  EXPECT_NE(done.err.find("this is the file of the download"), std::string::npos) << done.err;
  EXPECT_EQ(support::listFolder(folder_.path()), std::vector<std::string>{});
}

TEST_F(XferGet, namesTheFileAfterTheUrl) {
  ScriptedServer server(patternFile(1000));
  const Finished done = get({server.url("/folder/some%20file.bin?x=/y")});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(support::listFolder(folder_.path()), std::vector<std::string>{"some file.bin"});
  EXPECT_EQ(support::patternError(file("some file.bin"), 1000), "");
}

TEST_F(XferGet, refusesAUrlWhoseNameWouldLeaveTheFolder) {
  const Finished done = get({"http://127.0.0.1:9/..%2Fescape"});
  EXPECT_EQ(done.exitCode, 2);
  EXPECT_NE(done.err.find("name the file"), std::string::npos) << done.err;
  EXPECT_EQ(support::listFolder(folder_.path()), std::vector<std::string>{});
}

TEST_F(XferGet, namesNoFileLikeADeviceWhereFoldersHaveThem) {
  ScriptedServer server(patternFile(1000));
  const Finished done = get({server.url("/aux.c")});
  if (xfer_get::everyFolderHasDevices()) {
    EXPECT_EQ(done.exitCode, 2);
    EXPECT_NE(done.err.find("name the file"), std::string::npos) << done.err;
    EXPECT_TRUE(server.requests().empty());
  } else {
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(support::patternError(file("aux.c"), 1000), "");
  }
}

TEST_F(XferGet, replacesALongerFileOfThatName) {
  ScriptedServer server(patternFile(1000));
  support::writeFile(file("out"), std::string(5000, 'x'));
  EXPECT_EQ(get({server.url("/file"), "out", "--overwrite"}).exitCode, 0);
  EXPECT_EQ(support::patternError(file("out"), 1000), "");
}

TEST_F(XferGet, storesAnEmptyFile) {
  ScriptedServer server(patternFile(0));
  const Finished done = get({server.url("/file"), "out"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(support::fileSize(file("out")), 0U);
}

TEST_F(XferGet, knownSizeSavesTheQuestion) {
  for (const char* plan : {"adaptive", "stated"}) {
    ScriptedServer server(patternFile(1000));
    EXPECT_EQ(get({server.url("/file"), "out", "--known-size", "1000", "--plan", plan, "--overwrite"}).exitCode, 0);
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests().front().range, (support::RequestedRange{0, 999}));
    EXPECT_EQ(support::patternError(file("out"), 1000), "");
  }
}

TEST_F(XferGet, planDecidesWhatIsAskedForFirst) {
  for (const auto& [arguments, last] : {std::pair<std::vector<std::string>, std::uint64_t>{{}, (1 << 30) - 1},
                                        {{"--plan", "adaptive"}, (1 << 30) - 1},
                                        {{"--plan", "stated"}, 0}}) {
    ScriptedServer server(patternFile(1000));
    std::vector<std::string> all = {server.url("/file"), "out", "--overwrite"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(get(all).exitCode, 0);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().range, (support::RequestedRange{0, last}));
    EXPECT_EQ(support::patternError(file("out"), 1000), "");
  }
}

TEST_F(XferGet, planOfAnotherNameAndTriesThatItCannotHaveAreRefused) {
  EXPECT_EQ(get({"http://127.0.0.1/file", "out", "--plan", "other"}).exitCode, 2);
  EXPECT_EQ(get({"http://127.0.0.1/file", "out", "--max-tries", "0"}).exitCode, 2);
  EXPECT_EQ(get({"http://127.0.0.1/file", "out", "--plan", "stated", "--max-tries", "3"}).exitCode, 2);
  EXPECT_EQ(get({"http://127.0.0.1/file", "out", "--plan", "stated", "--retry-max-time", "3"}).exitCode, 2);
  EXPECT_EQ(get({"http://127.0.0.1/file", "-p", "--max-tries", "3"}).exitCode, 2);
}

TEST_F(XferGet, triesAsOftenAsItMay) {
  for (const std::size_t tries : {1U, 3U}) {
    ScriptedServer server([](const ReceivedRequest&) { return Reply().close(); });
    const Finished done = get({server.url("/file"), "out", "-v", "--max-tries", std::to_string(tries)});
    EXPECT_EQ(done.exitCode, 4) << done.err;
    EXPECT_EQ(server.requests().size(), tries) << done.err;
  }
}

TEST_F(XferGet, givesUpAfterTheTimeThatRetriesMayTake) {
  ScriptedServer server([](const ReceivedRequest&) { return Reply().close(); });
  const Finished done = get({server.url("/file"), "out", "--max-tries", "1000000", "--retry-max-time", "1"});
  EXPECT_EQ(done.exitCode, 4) << done.err;
  EXPECT_GE(server.requests().size(), 2U);
}

TEST_F(XferGet, sendsCookieAndHeaders) {
  ScriptedServer server(patternFile(1000));
  EXPECT_EQ(get({server.url("/file"), "out", "-b", "a=b; c=d", "-H", "X-One: 1", "-H", "X-Two: 2"}).exitCode, 0);
  ASSERT_GE(server.requests().size(), 1U);
  for (const ReceivedRequest& range : server.requests()) {
    EXPECT_EQ(range.header("Cookie"), "a=b; c=d");
    EXPECT_EQ(range.header("X-One"), "1");
    EXPECT_EQ(range.header("X-Two"), "2");
  }
}

TEST_F(XferGet, saysWhoItIsTold) {
  ScriptedServer server(patternFile(1000));
  EXPECT_EQ(get({server.url("/file"), "out", "-A", "me/1"}).exitCode, 0);
  EXPECT_EQ(get({server.url("/file"), "-p", "--user-agent", "me/1"}).exitCode, 0);
  EXPECT_EQ(get({server.url("/file"), "--info", "-A", "me/1"}).exitCode, 0);
  ASSERT_EQ(server.requests().size(), 3U);
  for (const ReceivedRequest& request : server.requests()) EXPECT_EQ(request.header("User-Agent"), "me/1");
  EXPECT_EQ(get({server.url("/file"), "-A", "a\nb", "-p"}).exitCode, 2);
}

TEST_F(XferGet, goesThroughTheProxyThatIsNamed) {
  ScriptedServer proxy(patternFile(1000));
  const Finished done =
      get({"http://example.invalid/file", "out", "-x", "user:pass@127.0.0.1:" + std::to_string(proxy.port())});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().target, "http://example.invalid/file");
  EXPECT_EQ(proxy.requests().front().header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
}

TEST_F(XferGet, goesThroughTheProxyOfTheEnvironmentForEveryKindOfRequest) {
  ScriptedServer proxy(patternFile(1000));
  const std::string named = "http://user:p%61ss@127.0.0.1:" + std::to_string(proxy.port()) + "/";
  for (const char* kind : {"--print", "--info", "-q"}) {
    const std::size_t before = proxy.requests().size();
    const Finished done = get({"http://example.invalid/file", kind}, {"http_proxy=" + named, "no_proxy=", "NO_PROXY="});
    EXPECT_EQ(done.exitCode, 0) << kind << ": " << done.err;
    ASSERT_GT(proxy.requests().size(), before) << kind;
    EXPECT_EQ(proxy.requests().back().target, "http://example.invalid/file");
    EXPECT_EQ(proxy.requests().back().header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
  }
}

TEST_F(XferGet, emptyProxyAndExceptedHostsAreDirect) {
  const support::UnusedPort nobody;
  ScriptedServer server(patternFile(1000));
  const std::string variable = "http_proxy=127.0.0.1:" + std::to_string(nobody.port());
  EXPECT_EQ(get({server.url("/file"), "-p", "-x", ""}, {variable, "no_proxy=", "NO_PROXY="}).exitCode, 0);
  EXPECT_EQ(get({server.url("/file"), "-p"}, {variable, "no_proxy=127.0.0.0/8"}).exitCode, 0);
  EXPECT_EQ(get({server.url("/file"), "-p"}, {variable, "no_proxy=", "NO_PROXY="}).exitCode, 4) << "the proxy is used";
}

TEST_F(XferGet, proxyOfTheEnvironmentThatItCannotUseIsRefused) {
  ScriptedServer server(patternFile(1000));
  const Finished done =
      get({server.url("/file")}, {"all_proxy=socks5://127.0.0.1:1", "http_proxy=", "no_proxy=", "NO_PROXY="});
  EXPECT_EQ(done.exitCode, 2);
  EXPECT_NE(done.err.find("xfer-get: all_proxy: SOCKS proxies are not supported"), std::string::npos) << done.err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(support::listFolder(folder_.path()).empty());
}

TEST_F(XferGet, exitCodeTellsWhatWentWrong) {
  const support::UnusedPort unused;
  ScriptedServer server([](const ReceivedRequest& request) {
    if (request.path() == "/missing") return support::status(404, "not here");
    if (request.path() == "/closed") return Reply().close();
    if (request.path() == "/forbidden") return support::status(403, "no");
    return support::range206(request, 1000);
  });
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    std::string words;
  } cases[] = {
      {{"ftp://127.0.0.1/file", "out"}, 2, "http"},
      {{"http://", "out"}, 2, ""},
      {{server.url("/file"), file("no such folder") + "/out"}, 3, "no such folder"},
      {{unused.url("/file"), "out", "--max-tries", "1"}, 4, "Failed to connect to 127.0.0.1 port"},
      {{server.url("/file"), "out", "-x", "127.0.0.1:" + std::to_string(unused.port()), "--max-tries", "1"},
       4,
       "connect"},
      {{server.url("/missing"), "out"}, 5, "404"},
      {{server.url("/forbidden"), "out"}, 5, "403"},
      {{server.url("/closed"), "out", "--max-tries", "2"}, 4, "without an answer"},
      {{server.url("/closed"), "out", "--plan", "stated"}, 4, "without an answer"},
      {{"-p", server.url("/missing")}, 5, "404"},
      {{"-p", server.url("/closed")}, 4, "without an answer"},
      {{"-p", unused.url("/file")}, 4, "connect"},
      {{"--info", server.url("/missing")}, 5, "404"},
  };
  for (const auto& one : cases) {
    const Finished done = get(one.arguments);
    EXPECT_EQ(done.exitCode, one.exitCode) << one.arguments.front() << ": " << done.err;
    EXPECT_NE(done.err.find(one.words), std::string::npos) << done.err;
    EXPECT_EQ(done.err.rfind("xfer-get: ", 0), 0U) << done.err;
    EXPECT_EQ(done.err.empty() ? ' ' : done.err.back(), '\n');
  }
}

TEST_F(XferGet, usageErrorIsToldOnStandardError) {
  const Finished done = get({});
  EXPECT_EQ(done.exitCode, 2);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err.rfind("xfer-get: ", 0), 0U) << done.err;
  EXPECT_NE(done.err.find("URL"), std::string::npos) << done.err;
}

TEST_F(XferGet, printWritesTheBodyAndNothingElse) {
  ScriptedServer server(patternFile(100'000));
  const Finished done = get({"--print", server.url("/file")});
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_TRUE(done.out == support::patternBytes(0, 100'000)) << done.out.size() << " bytes";
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(support::listFolder(folder_.path()), std::vector<std::string>{});
}

TEST_F(XferGet, printOfAnErrorPageWritesItAndFails) {
  ScriptedServer server([](const ReceivedRequest&) { return support::status(404, "not here"); });
  const Finished done = get({"-p", server.url("/file")});
  EXPECT_EQ(done.exitCode, 5);
  EXPECT_EQ(done.out, "not here");
}

TEST_F(XferGet, headAsksForTheHeadersAlone) {
  const std::string headers = "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 4\r\n\r\n";
  ScriptedServer server([headers](const ReceivedRequest& request) {
    return Reply().send(request.method == "HEAD" ? headers : headers + "body");
  });
  EXPECT_EQ(get({"--head", server.url("/file")}).out, headers);
  EXPECT_EQ(get({"-I", server.url("/file")}).out, headers);
  ASSERT_EQ(server.requests().size(), 2U);
  for (const ReceivedRequest& request : server.requests()) EXPECT_EQ(request.method, "HEAD");
}

TEST_F(XferGet, includeWritesTheHeadersInFrontOfTheBody) {
  const std::string answer = "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 4\r\n\r\nbody";
  ScriptedServer server([answer](const ReceivedRequest&) { return Reply().send(answer); });
  EXPECT_EQ(get({"--include", "-p", server.url("/file")}).out, answer);
  EXPECT_EQ(get({"--include", "-d", "a=b", server.url("/file")}).out, answer);
}

TEST_F(XferGet, infoTellsSizeRangesAndType) {
  ScriptedServer server(patternFile(1234));
  EXPECT_EQ(get({"--info", server.url("/file")}).out, "size: 1234\nranges: yes\ntype: application/octet-stream\n");
  server.setHandler(
      [](const ReceivedRequest&) { return Reply().send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody").close(); });
  EXPECT_EQ(get({"--info", server.url("/file")}).out, "size: unknown\nranges: no\ntype: unknown\n");
}

TEST_F(XferGet, dataIsPostedAndTheAnswerPrinted) {
  ScriptedServer server([](const ReceivedRequest&) { return support::status(200, "thanks"); });
  const Finished done = get({"-d", "a=1&b=2", server.url("/form")});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "thanks");
  EXPECT_EQ(server.requests().at(0).method, "POST");
  EXPECT_EQ(server.requests().at(0).body, "a=1&b=2");
}

TEST_F(XferGet, redirectIsFollowedUnlessRefused) {
  ScriptedServer server([](const ReceivedRequest& request) {
    return request.path() == "/old" ? support::redirect(302, "/new") : support::status(200, "new");
  });
  EXPECT_EQ(get({"-p", server.url("/old")}).out, "new");
  const Finished refused = get({"-I", "--no-redirect", server.url("/old")});
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_EQ(refused.out.rfind("HTTP/1.1 302", 0), 0U) << refused.out;
  EXPECT_EQ(server.requests().back().path(), "/old");
}

TEST_F(XferGet, quietWritesNothingOnSuccessAndTheErrorOtherwise) {
  ScriptedServer server(patternFile(1000));
  const Finished done = get({"-q", server.url("/file"), "out"});
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_EQ(done.err, "");
  const support::UnusedPort unused;
  EXPECT_NE(get({"-q", unused.url("/file"), "out", "--max-tries", "1"}).err, "");
}

TEST_F(XferGet, verbosityDecidesWhatIsLogged) {
  for (const bool stated : {false, true}) {
    for (const int verbosity : {0, 1, 2}) {
      const std::uint64_t busyOne = stated ? 1 : 0;  // the first try of the range
      ScriptedServer server([busyOne](const ReceivedRequest& request) {
        if (request.number == busyOne) return support::status(503, "busy");
        return support::range206(request, 1000);
      });
      std::vector<std::string> arguments = {server.url("/file"), "out"};
      if (stated) arguments.insert(arguments.end(), {"--plan", "stated"});
      for (int i = 0; i < verbosity; ++i) arguments.emplace_back("-v");
      const Finished done = get(arguments);
      EXPECT_EQ(done.exitCode, 0) << done.err;
      const auto logged = [&](const char* words) { return done.err.find(words) != std::string::npos; };
      EXPECT_EQ(logged("response body (4 bytes): busy"), verbosity >= 1) << done.err;
      EXPECT_EQ(logged(stated ? "retry scheduled | range=0" : "try again | range=0"), verbosity >= 1) << done.err;
      EXPECT_EQ(logged("done | range=0 | err=0"), verbosity >= 2) << done.err;
    }
  }
}

TEST_F(XferGet, withoutATerminalProgressIsPlainLines) {
  ScriptedServer server([](const ReceivedRequest& request) {
    if (request.range == support::RequestedRange{0, 0}) return support::range206(request, kSize);
    return support::range206(request, kSize, {.pace = {kSize / 10, std::chrono::milliseconds(150)}});
  });
  const Finished done = get({server.url("/file"), "out", "-n", "1"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "");
  EXPECT_NE(done.err.find("% "), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("\r["), std::string::npos) << "nothing is redrawn";
  std::istringstream lines(done.err);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("xfer-get: ", 0), 0U) << line;
}

}  // namespace
