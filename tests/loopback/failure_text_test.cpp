// What jobs and requests say of a failure beyond its code.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download_job_impl.h"
#include "support/job_run.h"
#include "support/log_line.h"
#include "support/pattern.h"
#include "support/recording_logger.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/unused_port.h"
#include "xfer/cancel_token.h"
#include "xfer/download_job.h"
#include "xfer/fetch.h"

namespace {

using support::chunksOf;
using support::kJob;
using support::patternFile;
using support::range206;
using support::ReceivedRequest;
using support::recovery;
using support::Reply;
using support::requestFor;
using support::ScriptedServer;
using support::waitForEnd;
using xfer::DownloadJob;
using xfer::DownloadSnapshot;
using xfer::FetchOptions;
using xfer::JobState;

constexpr std::uint64_t kChunk = 64 * 1024;
constexpr std::uint64_t kSize = 2 * kChunk;
constexpr std::size_t kMostBytes = 1000;
const std::string kTooLongHead = "a header line of the answer is too long, or memory ran out";

support::Handler always(const Reply& reply) {
  return [reply](const ReceivedRequest&) { return reply; };
}

Reply withLocation(const std::string& location) {
  return support::redirect(302, location);
}

Reply tooLongLine() {
  return Reply().send("HTTP/1.1 200 OK\r\nX: " + std::string(200'000, 'x') + "\r\n\r\n").close();
}

// What a server of HTTP/2 alone sends first: empty settings.
Reply framesOnly() {
  return Reply().send(std::string("\0\0\0\4\0\0\0\0\0", 9)).close();
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

struct Failure {
  std::int32_t code = 0;
  std::int32_t httpStatus = 0;
  std::string text;
};

class FailureTextOfAJob : public testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) support::tell(log);
  }

  // With a known size, so that no question for it comes first, but for one of 0; each job is tried once.
  Failure fail(xfer::DownloadRequest request, xfer::DownloadPolicy policy = chunksOf(kChunk, 1)) const {
    xfer::JobEnvironment environment = xfer::realJobEnvironment();
    environment.waitForRetry = [](std::uint64_t /*delayMs*/, xfer::StopSignal&) {};
    environment.hosts = nullptr;  // of other tests' ports
    DownloadJob::Impl job(std::move(request), policy, environment, support::planOfTries(1, kChunk).values());
    EXPECT_EQ(job.details().failureText(), "") << "it has not failed yet";
    job.start();
    const DownloadSnapshot end = waitForEnd(job);
    EXPECT_EQ(end.state, JobState::Failed);
    const std::string text = job.details().failureText();
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    return {end.errorCode, end.httpStatus, text};
  }

  Failure failAt(const ScriptedServer& server, std::uint64_t knownSize = kSize) const {
    return fail(requestFor(server.url("/file"), path, knownSize));
  }

  const support::RecordingLogger log;
  const support::TempDir folder;
  const std::string path = folder.file("out.bin");
};

// ---- The network ----

TEST_F(FailureTextOfAJob, namesTheHostAndThePortThatRefuse) {
  const support::UnusedPort nobody;
  for (const std::uint64_t size : {kSize, std::uint64_t{0}}) {
    const Failure failure = fail(requestFor(nobody.url("/file"), path, size));
    EXPECT_EQ(failure.code, 7);
    EXPECT_TRUE(has(failure.text, "127.0.0.1 port " + std::to_string(nobody.port()))) << failure.text;
  }
}

TEST_F(FailureTextOfAJob, saysThatTheServerDoesNotSpeakHttp) {
  for (const Reply& reply : {Reply().send("220 mail.example ready\r\n").close(), framesOnly()}) {
    const ScriptedServer server(always(reply));
    for (const std::uint64_t size : {kSize, std::uint64_t{0}}) {
      const Failure failure = failAt(server, size);
      EXPECT_EQ(failure.code, 1);
      EXPECT_TRUE(has(failure.text, "HTTP/0.9")) << failure.text;
    }
  }
}

TEST_F(FailureTextOfAJob, namesTheTargetOfARedirectThatIsNotFollowed) {
  const ScriptedServer server(always(withLocation("ftp://user:secret@files.example/x?key=secret#secret")));
  for (const std::uint64_t size : {kSize, std::uint64_t{0}}) {
    const Failure failure = failAt(server, size);
    EXPECT_EQ(failure.code, 1);
    EXPECT_TRUE(has(failure.text, "(redirected to ftp://files.example/x)")) << failure.text;
    EXPECT_FALSE(has(failure.text, "secret")) << failure.text;
  }
}

TEST_F(FailureTextOfAJob, namesNoTargetWhereTheUrlItselfIsTheReason) {
  const Failure failure = fail(requestFor("ftp://user:secret@127.0.0.1/x", path, kSize));
  EXPECT_EQ(failure.code, 1);
  EXPECT_TRUE(has(failure.text, "ftp")) << failure.text;
  EXPECT_FALSE(has(failure.text, "redirected")) << failure.text;
  EXPECT_FALSE(has(failure.text, "secret")) << failure.text;
}

TEST_F(FailureTextOfAJob, namesWhereTheFailureIsAndNotTheRedirectToIt) {
  const support::UnusedPort nobody;
  const ScriptedServer server(always(withLocation(nobody.url("/secret"))));
  const Failure failure = failAt(server);
  EXPECT_EQ(failure.code, 7);
  EXPECT_TRUE(has(failure.text, "port " + std::to_string(nobody.port()))) << failure.text;
  EXPECT_FALSE(has(failure.text, "secret")) << failure.text;
}

TEST_F(FailureTextOfAJob, saysThatAHeaderLineIsTooLong) {
  const ScriptedServer server(always(tooLongLine()));
  for (const std::uint64_t size : {kSize, std::uint64_t{0}}) {
    const Failure failure = failAt(server, size);
    EXPECT_TRUE(failure.code == 27 || failure.code == 100) << failure.code;
    EXPECT_EQ(failure.text, kTooLongHead);
  }
}

TEST_F(FailureTextOfAJob, namesTheStatusThatAProxyRefusesAConnectionWith) {
  const ScriptedServer proxy(always(support::status(407, "log in", {"Proxy-Authenticate: Basic realm=\"x\""})));
  auto request = requestFor("https://127.0.0.1:1/file", path, kSize);
  request.proxy.host = "127.0.0.1";
  request.proxy.port = proxy.port();
  EXPECT_EQ(fail(request).text, "HTTP status 407 from the proxy");
  request.knownSize = 0;
  EXPECT_EQ(fail(request).text, "HTTP status 407 from the proxy");
}

TEST_F(FailureTextOfAJob, hasNoLoginOfTheProxyOrTheUrl) {
  const support::UnusedPort nobody;
  auto request = requestFor("http://user:secret@127.0.0.1:" + std::to_string(nobody.port()) + "/file", path, kSize);
  request.cookie = "id=secret";
  EXPECT_FALSE(has(fail(request).text, "secret"));
  request.proxy.host = "user:secret@@bad host";
  request.proxy.username = "user";
  request.proxy.password = "secret";
  const Failure failure = fail(request);
  EXPECT_NE(failure.text, "") << failure.code;
  EXPECT_FALSE(has(failure.text, "secret")) << failure.text;
}

// ---- Answers ----

TEST_F(FailureTextOfAJob, namesAStatusThatIsNoAnswerToARange) {
  for (const int status : {302, 304, 204, 300}) {
    const ScriptedServer server(always(support::status(status)));
    const Failure failure = failAt(server);
    EXPECT_EQ(failure.httpStatus, status);
    EXPECT_EQ(failure.text, "HTTP status " + std::to_string(status) + " to a request for a range");
  }
}

TEST_F(FailureTextOfAJob, namesAnErrorStatus) {
  for (const int status : {403, 404, 503}) {
    const ScriptedServer server(always(support::status(status, "no")));
    for (const std::uint64_t size : {kSize, std::uint64_t{0}}) {
      EXPECT_EQ(failAt(server, size).text, "HTTP status " + std::to_string(status)) << size;
    }
  }
}

TEST_F(FailureTextOfAJob, saysHowLongTheServerAsksToBeLeftAlone) {
  const ScriptedServer server(always(support::status(503, "no", {"Retry-After: 7200"})));
  EXPECT_EQ(failAt(server).text, "HTTP status 503; the server asks to be left alone for 7200 s");
}

TEST_F(FailureTextOfAJob, keepsTheStatusWhenTheErrorPageBreaksOff) {
  const ScriptedServer server(
      always(Reply().send("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\nnonsense\r\n").close()));
  const Failure failure = failAt(server);
  EXPECT_EQ(failure.httpStatus, 500);
  EXPECT_TRUE(failure.text.starts_with("HTTP status 500: ")) << failure.text;
}

TEST_F(FailureTextOfAJob, saysHowMuchOfABodyIsMissing) {
  const ScriptedServer server(
      [](const ReceivedRequest& request) { return range206(request, kSize, {.bodyBytes = 0}).close(); });
  const Failure failure = failAt(server);
  EXPECT_EQ(failure.code, 18);
  EXPECT_TRUE(has(failure.text, std::to_string(kChunk))) << failure.text;
}

TEST_F(FailureTextOfAJob, saysHowMuchOfABodyWithoutALengthCame) {
  const ScriptedServer server([](const ReceivedRequest& request) {
    return range206(request, kSize, {.bodyBytes = 10, .framing = support::Framing::UntilClose});
  });
  const Failure failure = failAt(server);
  EXPECT_EQ(failure.code, 18);
  EXPECT_TRUE(failure.text.starts_with("10 of ") && failure.text.ends_with(" bytes came")) << failure.text;
}

TEST_F(FailureTextOfAJob, saysThatARangeStartsElsewhere) {
  const ScriptedServer server([](const ReceivedRequest& request) {
    return range206(request, kSize, {.contentRange = "bytes 5-9/" + std::to_string(kSize)});
  });
  EXPECT_EQ(failAt(server).text, "Content-Range starts elsewhere");
}

TEST_F(FailureTextOfAJob, namesTheSizesOfAFileThatChanged) {
  const ScriptedServer server([](const ReceivedRequest& request) {
    const bool first = request.range->first == 0;
    return range206(request, first ? kSize : 3 * kSize);
  });
  const Failure failure = failAt(server);
  EXPECT_EQ(failure.code, 33);
  EXPECT_EQ(failure.text, "the size was " + std::to_string(kSize) + ", now it is " + std::to_string(3 * kSize));
}

// After a range that names the size, the whole file without a length.
support::Handler rangeThenWhole(std::uint64_t length, support::Framing framing) {
  return [length, framing](const ReceivedRequest& request) {
    if (request.range->first == 0) return range206(request, kSize);
    return support::full200(length, {.framing = framing});
  };
}

TEST_F(FailureTextOfAJob, tellsThatTheFileGoesOnBehindItsSize) {
  const ScriptedServer server(rangeThenWhole(kSize + 10, support::Framing::UntilClose));
  const Failure failure = failAt(server);
  EXPECT_EQ(failure.code, 33);
  EXPECT_EQ(failure.text, "the size was " + std::to_string(kSize) + ", now the file goes on behind that");
}

TEST_F(FailureTextOfAJob, tellsThatTheFileEndsBeforeItsSize) {
  const ScriptedServer server(rangeThenWhole(kSize - 10, support::Framing::Chunked));
  const Failure failure = failAt(server);
  EXPECT_EQ(failure.code, 33);
  EXPECT_EQ(failure.text, "the size was " + std::to_string(kSize) + ", now it is " + std::to_string(kSize - 10));
}

TEST_F(FailureTextOfAJob, namesTheTagOfAFileThatChanged) {
  const ScriptedServer server([](const ReceivedRequest& request) {
    return range206(request, kSize, {.etag = request.range->first == 0 ? "\"a\"" : "\"b\""});
  });
  EXPECT_EQ(failAt(server).text, "entity tag of the remote file changed");
}

// ---- Files, options ----

TEST_F(FailureTextOfAJob, saysWhyTheFileCannotBeCreated) {
  const ScriptedServer server(patternFile(kSize));
  for (const std::uint64_t size : {kSize, std::uint64_t{0}}) {
    const Failure failure = fail(requestFor(server.url("/file"), folder.file("none") + "/out", size));
    EXPECT_EQ(failure.code, 100004);
    EXPECT_NE(failure.text, "");
  }
}

TEST_F(FailureTextOfAJob, saysThatThereIsNoRoom) {
  const std::string tooLong = "9000000000000000000";
  const ScriptedServer server(always(Reply().send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/" +
                                                  tooLong + "\r\nContent-Length: 1\r\n\r\nx")));
  const Failure failure = failAt(server, 0);
  EXPECT_EQ(failure.code, 100024);
  EXPECT_TRUE(failure.text.starts_with(tooLong + " bytes: ")) << failure.text;
}

TEST_F(FailureTextOfAJob, namesWhatCannotBeUsed) {
  auto policy = chunksOf(kChunk, 1);
  policy.numThreads = 0;
  EXPECT_EQ(fail(requestFor("http://127.0.0.1:1/", path, kSize), policy).text,
            "the policy's numThreads cannot be used");
  auto request = requestFor("http://127.0.0.1:1/", path, kSize);
  request.cookie = "a\nb";
  EXPECT_EQ(fail(request).text, "a line break in the cookie or a header line");
  const auto options = support::planUnderTest().setVerifyPeer(false).setCaFile("trusted.pem");
  DownloadJob job(requestFor("http://127.0.0.1:1/", path, kSize), chunksOf(kChunk, 1), options);
  EXPECT_EQ(support::run(job).errorCode, 43);
  EXPECT_EQ(job.details().failureText(), "the option caFile cannot be used");
}

TEST_F(FailureTextOfAJob, isEmptyWhereAJobDidNotFail) {
  const ScriptedServer server(patternFile(kSize));
  DownloadJob job(requestFor(server.url("/file"), path), chunksOf(kChunk, 2), support::planUnderTest(kChunk));
  EXPECT_EQ(support::run(job).state, JobState::Completed);
  EXPECT_EQ(job.details().failureText(), "");
  EXPECT_EQ(job.details().contentEncoding(), "");
}

// ---- Encoded bodies ----

class EncodingOfAJob : public FailureTextOfAJob {
 protected:
  std::string encodingOf(const std::string& line) {
    const ScriptedServer server(patternFile(kSize, {.headers = {line}}));
    DownloadJob job(requestFor(server.url("/file"), path), chunksOf(kChunk, 2), support::planUnderTest(kChunk));
    EXPECT_EQ(support::run(job).state, JobState::Completed);
    EXPECT_EQ(support::patternError(path, kSize), "") << "the body is stored as it comes";
    return job.details().contentEncoding();
  }
};

TEST_F(EncodingOfAJob, isToldAndLoggedOnce) {
  EXPECT_EQ(encodingOf("content-encoding: gzip"), "gzip");
  EXPECT_EQ(logError(log, recovery(kJob, "onHead | body is stored as it is encoded | encoding=gzip")), "");
}

TEST_F(EncodingOfAJob, isNoneWhereItIsIdentity) {
  EXPECT_EQ(encodingOf("Content-Encoding: Identity"), "");
  EXPECT_FALSE(log.contains("encoding="));
}

TEST_F(EncodingOfAJob, isBoundedAndWithoutControlCharacters) {
  EXPECT_EQ(encodingOf("Content-Encoding: \x1b" + std::string(200, 'x')), "?" + std::string(99, 'x'));
}

// ---- Requests ----

class FailureTextOfARequest : public testing::Test {
 protected:
  FetchOptions options() {
    return FetchOptions().setOnFailure([this](const std::string& text) {
      told.push_back(text);
      thread = std::this_thread::get_id();
    });
  }

  std::int32_t fetch(const std::string& url) { return xfer::fetch(requestTo(url), options()).curlCode; }

  static xfer::Request requestTo(const std::string& url) {
    xfer::Request request;
    request.url = url;
    return request;
  }

  std::vector<std::string> told;
  std::thread::id thread;
};

TEST_F(FailureTextOfARequest, isToldOnceOnTheThreadThatRunsIt) {
  const support::UnusedPort nobody;
  EXPECT_EQ(fetch(nobody.url("/")), 7);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_TRUE(has(told.front(), "127.0.0.1 port " + std::to_string(nobody.port()))) << told.front();
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_EQ(xfer::fetchAsync(requestTo(nobody.url("/")), options()).get().curlCode, 7);
  EXPECT_EQ(told.size(), 2U);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(FailureTextOfARequest, isNotToldOfASuccessOrAStatus) {
  const ScriptedServer server(support::routes({{"/", always(support::status(200, "x"))}}));
  EXPECT_EQ(fetch(server.url("/")), 0);
  EXPECT_EQ(fetch(server.url("/none")), 0);
  EXPECT_TRUE(told.empty());
}

TEST_F(FailureTextOfARequest, hasTheWordsOfAJob) {
  const ScriptedServer ftp(always(withLocation("ftp://user:secret@files.example/x?key=secret")));
  EXPECT_EQ(fetch(ftp.url("/")), 1);
  const ScriptedServer longLine(always(tooLongLine()));
  EXPECT_NE(fetch(longLine.url("/")), 0);
  ASSERT_EQ(told.size(), 2U);
  EXPECT_TRUE(told.front().ends_with(" (redirected to ftp://files.example/x)")) << told.front();
  EXPECT_EQ(told.back(), kTooLongHead);
}

TEST_F(FailureTextOfARequest, namesTheStatusOfTheProxyThatDoesNotConnect) {
  const ScriptedServer proxy(always(support::status(502)));
  xfer::Request request = requestTo("https://127.0.0.1:1/");
  request.proxy.host = "127.0.0.1";
  request.proxy.port = proxy.port();
  EXPECT_EQ(xfer::fetch(request, options()).curlCode, 56);
  EXPECT_EQ(told, std::vector<std::string>{"HTTP status 502 from the proxy"});
}

TEST_F(FailureTextOfARequest, isEmptyWhereNothingIsKnownBeyondTheCode) {
  const ScriptedServer server(always(support::status(200, "x")));
  xfer::CancelToken token;
  token.cancel();
  const FetchOptions cancelled = options().setCancelToken(token);
  EXPECT_EQ(xfer::fetch(requestTo(server.url("/")), cancelled).curlCode, 42);
  const FetchOptions refusing = options().setOnBody([](std::int32_t, std::string_view) { return false; });
  EXPECT_EQ(xfer::fetch(requestTo(server.url("/")), refusing).curlCode, 42);
  const FetchOptions throwing = options().setOnBody([](std::int32_t, std::string_view) -> bool { throw 1; });
  EXPECT_EQ(xfer::fetch(requestTo(server.url("/")), throwing).curlCode, 100037);
  EXPECT_EQ(told, std::vector<std::string>(3));
}

TEST_F(FailureTextOfARequest, namesWhatCannotBeUsed) {
  xfer::Request request = requestTo("http://127.0.0.1:1/");
  EXPECT_EQ(xfer::fetch(request, options().setMethod("A B")).curlCode, 43);
  request.headers = {"A: b\nc"};
  EXPECT_EQ(xfer::fetch(request, options()).curlCode, 43);
  EXPECT_EQ(told, (std::vector<std::string>{"the option method cannot be used",
                                            "a line break in the cookie or a header line"}));
}

TEST_F(FailureTextOfARequest, thatThrowsLeavesTheCode) {
  const support::UnusedPort nobody;
  const FetchOptions options = FetchOptions().setOnFailure([](const std::string&) { throw std::runtime_error("x"); });
  EXPECT_EQ(xfer::fetch(requestTo(nobody.url("/")), options).curlCode, 7);
}

TEST_F(FailureTextOfARequest, isBounded) {
  const ScriptedServer server(always(withLocation("ftp://files.example/" + std::string(5000, 'x'))));
  EXPECT_EQ(fetch(server.url("/")), 1);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told.front().size(), kMostBytes);
}

TEST_F(FailureTextOfARequest, isToldOfAQuestionForASizeToo) {
  const support::UnusedPort nobody;
  EXPECT_EQ(xfer::probeRemoteFile(nobody.url("/"), {}, "", 5, options()).error, 7);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_TRUE(has(told.front(), "port " + std::to_string(nobody.port()))) << told.front();
  const ScriptedServer server(always(support::status(404)));
  EXPECT_EQ(xfer::probeRemoteFile(server.url("/"), {}, "", 5, options()).error, 404);
  EXPECT_EQ(told.size(), 1U) << "a status is none";
}

}  // namespace
