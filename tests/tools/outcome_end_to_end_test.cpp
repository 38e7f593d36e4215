// What the program says when servers, proxies and files misbehave: a download as the program makes it, and its
// sentence.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "outcome.h"
#include "support/gate.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/unused_port.h"

namespace {

using support::range206;
using support::ReceivedRequest;
using support::Reply;
using support::ScriptedServer;
using xfer_get::downloadOutcome;
using xfer_get::Outcome;

constexpr std::uint64_t kSize = 100'000;

support::Handler always(const Reply& reply) {
  return [reply](const ReceivedRequest&) { return reply; };
}

net::Proxy proxyAt(const ScriptedServer& server) {
  net::Proxy proxy;
  proxy.host = "127.0.0.1";
  proxy.port = server.port();
  return proxy;
}

// What libcurl and the system say in the middle is theirs to word.
testing::AssertionResult isFrom(const std::string& message, const std::string& begin, const std::string& end) {
  if (message.starts_with(begin) && message.ends_with(end)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << message << "\n  is not from: " << begin << "\n  to: " << end;
}

class OutcomeEndToEnd : public testing::Test {
 protected:
  // One that gives up at the first failure.
  static xfer::DownloadOptions options() {
    return xfer::DownloadOptions().setPlan(xfer::DownloadPlan::Adaptive).setMaxTries(1).setFirstRange(kSize / 2);
  }

  static Outcome download(const std::string& url, const std::string& path, const net::Proxy& proxy = {},
                          const std::string& header = "") {
    xfer::DownloadRequest request;
    request.url = url;
    request.path = path;
    request.proxy = proxy;
    if (!header.empty()) request.headers = {header};
    xfer::DownloadJob job(request, {}, options());
    job.start();
    job.wait();
    return downloadOutcome({url, path, !proxy.host.empty()}, job.snapshot(), job.details().failureText());
  }

  // The message about a file of the server, without its URL.
  std::string saidOf(const ScriptedServer& server, int exitCode) const {
    const std::string subject = server.url("/a") + ": ";
    const Outcome outcome = download(server.url("/a"), path);
    EXPECT_EQ(outcome.code, exitCode) << outcome.message;
    EXPECT_TRUE(outcome.message.starts_with(subject)) << outcome.message;
    return outcome.message.substr(subject.size());
  }

  const support::TempDir folder;
  const std::string path = folder.file("out");
};

// ---- Servers ----

TEST_F(OutcomeEndToEnd, nobodyListens) {
  const support::UnusedPort nobody;
  const std::string url = nobody.url("/a");
  const Outcome outcome = download(url, path);
  EXPECT_EQ(outcome.code, xfer_get::kNetwork);
  EXPECT_TRUE(isFrom(outcome.message, url + ": could not connect: Failed to connect to 127.0.0.1 port ",
                     " (code 7); check the host and the port"));
}

TEST_F(OutcomeEndToEnd, theServerDoesNotSpeakHttp) {
  const ScriptedServer server(always(Reply().send("220 mail.example ready\r\n").close()));
  EXPECT_TRUE(isFrom(saidOf(server, xfer_get::kNetwork), "the server does not speak HTTP/1.1: ",
                     " (code 1); check the scheme and the port; HTTP/2 alone is not understood"));
}

TEST_F(OutcomeEndToEnd, theServerSpeaksHttp2Alone) {
  const std::string emptySettings("\0\0\0\4\0\0\0\0\0", 9);
  const ScriptedServer frames(always(Reply().send(emptySettings).close()));
  EXPECT_TRUE(saidOf(frames, xfer_get::kNetwork).ends_with("; HTTP/2 alone is not understood"));
  const ScriptedServer silent(always(Reply().close()));
  EXPECT_EQ(saidOf(silent, xfer_get::kNetwork),
            "the server closed the connection without an answer (code 52); check the scheme and the port; HTTP/2 alone "
            "is not understood");
}

TEST_F(OutcomeEndToEnd, theServerRedirectsToFtp) {
  const ScriptedServer server(always(support::redirect(302, "ftp://user:secret@files.example/x")));
  EXPECT_TRUE(isFrom(saidOf(server, xfer_get::kNetwork),
                     "the server redirects to an address that is neither http nor https: ",
                     " (redirected to ftp://files.example/x) (code 1)"));
}

TEST_F(OutcomeEndToEnd, theServerRedirectsToNonsense) {
  const ScriptedServer server(always(support::redirect(302, "http://127.0.0.1:1/\x1b[1mx")));
  EXPECT_TRUE(isFrom(saidOf(server, xfer_get::kNetwork), "the server redirects to a malformed address: ", " (code 3)"));
}

TEST_F(OutcomeEndToEnd, aHeaderLineIsTooLong) {
  const ScriptedServer server(
      always(Reply().send("HTTP/1.1 200 OK\r\nX: " + std::string(200'000, 'x') + "\r\n\r\n").close()));
  const std::string said = saidOf(server, xfer_get::kNetwork);
  EXPECT_NE(said.find(": a header line of the answer is too long, or memory ran out (code "), std::string::npos)
      << said;
}

TEST_F(OutcomeEndToEnd, theRedirectNamesNoTarget) {
  const ScriptedServer server(always(support::status(302)));
  EXPECT_EQ(saidOf(server, xfer_get::kHttpStatus),
            "the server answered with HTTP status 302 to a request for a range; it names no address to go on to");
}

TEST_F(OutcomeEndToEnd, theFileIsNotModified) {
  const ScriptedServer server(always(support::status(304)));
  const Outcome outcome = download(server.url("/a"), path, {}, "If-None-Match: \"a\"");
  EXPECT_EQ(outcome.code, xfer_get::kHttpStatus);
  EXPECT_EQ(outcome.message,
            server.url("/a") +
                ": the server answered with HTTP status 304 to a request for a range; leave out header "
                "lines such as If-None-Match");
}

TEST_F(OutcomeEndToEnd, theServerRefuses) {
  const ScriptedServer none(always(support::status(404, "no such page")));
  EXPECT_EQ(saidOf(none, xfer_get::kHttpStatus), "the server answered with HTTP status 404; check the address");
  const ScriptedServer login(always(support::status(401, "log in")));
  EXPECT_EQ(saidOf(login, xfer_get::kHttpStatus),
            "the server answered with HTTP status 401; send a login with -H \"Authorization: ...\"");
}

TEST_F(OutcomeEndToEnd, theServerIsBusyForLong) {
  const ScriptedServer server(always(support::status(503, "busy", {"Retry-After: 7200"})));
  EXPECT_EQ(saidOf(server, xfer_get::kHttpStatus),
            "the server answered with HTTP status 503; the server asks to be left alone for 7200 s; try later, or over "
            "fewer connections (-n)");
}

TEST_F(OutcomeEndToEnd, theBodyIsShort) {
  const ScriptedServer server(
      [](const ReceivedRequest& request) { return range206(request, kSize, {.bodyBytes = 0}).close(); });
  EXPECT_TRUE(isFrom(saidOf(server, xfer_get::kNetwork),
                     "the server sent less than it announced or was asked for: ", " (code 18); try again"));
}

TEST_F(OutcomeEndToEnd, theFileChanges) {
  const ScriptedServer server(
      [](const ReceivedRequest& request) { return range206(request, request.range->first == 0 ? kSize : 2 * kSize); });
  EXPECT_EQ(saidOf(server, xfer_get::kNetwork),
            "the server sent other bytes than asked for, or the remote file changed: the size was 100000, now it is "
            "200000 (code 33); start again");
}

// ---- Proxies ----

TEST_F(OutcomeEndToEnd, theProxyWantsALogin) {
  const ScriptedServer proxy(always(support::status(407, "log in", {"Proxy-Authenticate: Basic realm=\"x\""})));
  const std::string hint = "; log in to the proxy with -x user:password@host";
  const Outcome plain = download("http://127.0.0.1:1/a", path, proxyAt(proxy));
  EXPECT_EQ(plain.code, xfer_get::kHttpStatus);
  EXPECT_EQ(plain.message, "http://127.0.0.1:1/a: the proxy answered with HTTP status 407" + hint);
  const Outcome tunnel = download("https://127.0.0.1:1/a", path, proxyAt(proxy));
  EXPECT_EQ(tunnel.code, xfer_get::kHttpStatus);
  EXPECT_EQ(tunnel.message, "https://127.0.0.1:1/a: the proxy answered with HTTP status 407 from the proxy" + hint);
}

TEST_F(OutcomeEndToEnd, theProxyDoesNotConnect) {
  const ScriptedServer proxy(always(support::status(502, "no")));
  EXPECT_EQ(download("https://127.0.0.1:1/a", path, proxyAt(proxy)).message,
            "https://127.0.0.1:1/a: the connection could not be made: HTTP status 502 from the proxy; check the proxy");
  EXPECT_EQ(download("http://127.0.0.1:1/a", path, proxyAt(proxy)).message,
            "http://127.0.0.1:1/a: the server or the proxy answered with HTTP status 502; try later");
}

TEST_F(OutcomeEndToEnd, aRequestMeetsTheProxyThatWantsALogin) {
  const ScriptedServer proxy(always(support::status(407, "log in", {"Proxy-Authenticate: Basic realm=\"x\""})));
  std::string text;
  xfer::Request request;
  request.url = "https://127.0.0.1:1/a";
  request.proxy = proxyAt(proxy);
  const auto options = xfer::FetchOptions().setOnFailure([&](const std::string& said) { text = said; });
  const Outcome outcome = xfer_get::responseOutcome({request.url, "", true}, xfer::fetch(request, options), text);
  EXPECT_EQ(outcome.code, xfer_get::kHttpStatus);
  EXPECT_TRUE(outcome.message.ends_with("; log in to the proxy with -x user:password@host")) << outcome.message;
  text.clear();
  const Outcome info = xfer_get::infoOutcome({request.url, "", true},
                                             xfer::probeRemoteFile(request.url, request.proxy, "", 5, options), text);
  EXPECT_EQ(info.message, outcome.message);
}

// ---- Files ----

TEST_F(OutcomeEndToEnd, theFolderIsMissing) {
  const ScriptedServer server(support::patternFile(kSize));
  const std::string missing = folder.file("none") + "/out";
  const Outcome outcome = download(server.url("/a"), missing);
  EXPECT_EQ(outcome.code, xfer_get::kFile);
  EXPECT_TRUE(isFrom(outcome.message, missing + ": the file could not be created: ",
                     " (code 100004); check the folder, or choose another place"));
  EXPECT_EQ(outcome.message.find("created:  (code"), std::string::npos) << "it says why";
}

TEST_F(OutcomeEndToEnd, theLengthIsAbsurd) {
  const std::string length = "9000000000000000000";
  const ScriptedServer server(always(Reply().send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/" + length +
                                                  "\r\nContent-Length: 1\r\n\r\nx")));
  const Outcome outcome = download(server.url("/a"), path);
  EXPECT_EQ(outcome.code, xfer_get::kFile);
  EXPECT_TRUE(isFrom(outcome.message, path + ": there is no room for the file: " + length + " bytes: ",
                     " (code 100024); make room, or choose another place"));
}

}  // namespace
