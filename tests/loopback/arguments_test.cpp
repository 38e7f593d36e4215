// Every argument of the C interface and every field of the exported records has a value here that no other one has, and
// is seen on the wire or in its effect.  Constants that no peer can see are the business of other tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/gate.h"
#include "support/job_run.h"
#include "support/pattern.h"
#include "support/recording_logger.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "sys/data_buff.h"
#include "xfer/download_job.h"
#include "xfer/fetch.h"
#include "xfer/xfer.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using support::full200;
using support::Gate;
using support::patternError;
using support::patternFile;
using support::range206;
using support::ReceivedRequest;
using support::Reply;
using support::requestFor;
using support::ScriptedServer;
using support::status;
using support::TempDir;
using support::waitUntil;
using xfer::DownloadJob;
using xfer::DownloadPolicy;
using xfer::DownloadRequest;
using xfer::JobState;

constexpr std::uint32_t kTimedOut = 28;  // libcurl's code
template <class Parameter>
std::string nameOf(const testing::TestParamInfo<Parameter>& info) {
  return info.param.name;
}

constexpr auto kLongBeforeTheDefaults = seconds(8);

struct Buffers {
  sys::DataBuff headers;
  sys::DataBuff body;
};

struct Progress {
  std::uint64_t downloaded = 7777;
  std::uint32_t error = 8888;
  std::uint8_t finished = 99;
};

Progress progressOf(std::uint64_t id) {
  Progress progress;
  EXPECT_EQ(xfer_getProgress(id, &progress.downloaded, &progress.error, &progress.finished), 0);
  return progress;
}

Progress endOf(std::uint64_t id) {
  Progress progress;
  EXPECT_TRUE(waitUntil([&] { return (progress = progressOf(id)).finished == 1; }));
  return progress;
}

// ---- Texts that every entry passes on ----

const char* const kUrl = "http://files.invalid:8081/path/of-url?query=of-url";
const char* const kCookie = "cookie=of-cookie";
const std::vector<std::string> kHeaders{"X-First: of-headers", "X-Second: of-headers-too", "X-Third: of-headers-again"};

const char* const kHeadersText = "X-First: of-headers\nX-Second: of-headers-too\nX-Third: of-headers-again";

// An entry that makes requests, called with the values above and this proxy.
struct Entry {
  const char* name;
  std::function<void(const char* proxy)> call;
  bool takesHeaders = true;
  std::size_t requests = 1;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << entry.name;
}

void downloadFile(const char* proxy, std::uint64_t knownSize) {
  const TempDir folder;
  endOf(xfer_downloadFile(kUrl, folder.file("out").c_str(), kHeadersText, 1, kCookie, 0, knownSize, proxy));
}

const std::vector<Entry>& cEntries() {
  static const std::vector<Entry> entries{
      {"xfer_download",
       [](const char* proxy) {
         Buffers out;
         EXPECT_EQ(xfer_download(kUrl, kHeadersText, nullptr, &out.headers, &out.body, kCookie, proxy), 0);
       }},
      {"xfer_downloadText",
       [](const char* proxy) {
         Buffers out;
         EXPECT_EQ(xfer_downloadText(kUrl, kCookie, &out.headers, &out.body, proxy), 0);
       },
       false},
      {"xfer_downloadAsync",
       [](const char* proxy) {
         Buffers out;
         std::uint64_t id = 0;
         EXPECT_EQ(xfer_downloadAsync(kUrl, &id, kHeadersText, nullptr, kCookie, proxy), 0);
         EXPECT_EQ(xfer_queryAsyncBuffer(id, &out.headers, &out.body), 0);
       }},
      {"xfer_getRemoteFileSize",
       [](const char* proxy) {
         std::uint64_t size = 0;
         std::uint32_t type = 0;
         EXPECT_EQ(xfer_getRemoteFileSize(kUrl, &size, &type, kCookie, kHeadersText, 1, proxy), 0);
       }},
      {"xfer_downloadFile_ofKnownSize", [](const char* proxy) { downloadFile(proxy, 10); }},
      {"xfer_downloadFile_ofUnknownSize", [](const char* proxy) { downloadFile(proxy, 0); }, true, 2},
  };
  return entries;
}

net::Proxy proxyRecord(const std::string& spec) {
  net::Proxy proxy;
  proxy.host = "127.0.0.1";
  proxy.port = std::stoi(spec.substr(spec.rfind(':') + 1));
  proxy.username = "name-of-argument";
  proxy.password = "word-of-argument";
  return proxy;
}

xfer::Request fetchThrough(const char* proxy) {
  xfer::Request request;
  request.url = kUrl;
  request.cookie = kCookie;
  request.headers = kHeaders;
  request.proxy = proxyRecord(proxy);
  return request;
}

void runJob(const char* proxy, std::uint64_t knownSize) {
  const TempDir folder;
  DownloadRequest request = requestFor(kUrl, folder.file("out"), knownSize);
  request.cookie = kCookie;
  request.headers = kHeaders;
  request.proxy = proxyRecord(proxy);
  DownloadJob job(request, {}, support::planUnderTest());
  EXPECT_EQ(support::run(job).state, JobState::Completed);
}

std::vector<Entry> allEntries() {
  std::vector<Entry> entries = cEntries();
  entries.push_back({"fetch", [](const char* proxy) { EXPECT_EQ(xfer::fetch(fetchThrough(proxy)).status, 200); }});
  entries.push_back(
      {"fetchAsync", [](const char* proxy) { EXPECT_EQ(xfer::fetchAsync(fetchThrough(proxy)).get().status, 200); }});
  entries.push_back(
      {"getContentLength",
       [](const char* proxy) { EXPECT_EQ(xfer::getContentLength(kUrl, proxyRecord(proxy), kCookie), 10); }, false});
  entries.push_back(
      {"probeRemoteFile",
       [](const char* proxy) { EXPECT_EQ(xfer::probeRemoteFile(kUrl, proxyRecord(proxy), kCookie, 10).size, 10U); },
       false});
  entries.push_back({"DownloadJob_ofKnownSize", [](const char* proxy) { runJob(proxy, 10); }});
  entries.push_back({"DownloadJob_ofUnknownSize", [](const char* proxy) { runJob(proxy, 0); }, true,
                     support::adaptivePlan() ? 1U : 2U});
  return entries;
}

class EveryEntry : public testing::TestWithParam<Entry> {
 protected:
  void expectRequests(const ScriptedServer& proxy, const std::string& credentials) const {
    EXPECT_EQ(proxy.requests().size(), GetParam().requests);
    for (const ReceivedRequest& request : proxy.requests()) {
      EXPECT_EQ(request.target, kUrl);
      EXPECT_EQ(request.header("Host"), "files.invalid:8081");
      EXPECT_EQ(request.header("Cookie"), kCookie);
      EXPECT_EQ(request.header("Proxy-Authorization"), credentials);
      std::vector<std::string> own = request.headerLines;
      std::erase_if(own, [](const std::string& line) { return !line.starts_with("X-"); });
      EXPECT_EQ(own, GetParam().takesHeaders ? kHeaders : std::vector<std::string>{});
    }
  }

  [[nodiscard]] static std::string specOf(const char* credentials, const ScriptedServer& proxy) {
    return std::string(credentials) + "@127.0.0.1:" + std::to_string(proxy.port());
  }

  const ScriptedServer ofArgument_{patternFile(10)};
  const ScriptedServer ofSetting_{patternFile(10)};
};

TEST_P(EveryEntry, sendsEachTextInItsOwnPlaceThroughItsOwnProxy) {
  xfer_setProxy(specOf("name-of-setting:word-of-setting", ofSetting_).c_str());
  GetParam().call(specOf("name-of-argument:word-of-argument", ofArgument_).c_str());
  xfer_setProxy(nullptr);
  expectRequests(ofArgument_, "Basic bmFtZS1vZi1hcmd1bWVudDp3b3JkLW9mLWFyZ3VtZW50");
  EXPECT_EQ(ofSetting_.connectionsAccepted(), 0U);
}

INSTANTIATE_TEST_SUITE_P(OfXfer, EveryEntry, testing::ValuesIn(allEntries()), nameOf<Entry>);

using EveryCEntry = EveryEntry;

TEST_P(EveryCEntry, usesTheProxyOfTheSettingWhenItsOwnIsNullOrEmpty) {
  xfer_setProxy(specOf("name-of-setting:word-of-setting", ofSetting_).c_str());
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    GetParam().call(none);
  }
  xfer_setProxy(nullptr);
  EXPECT_EQ(ofSetting_.requests().size(), 2 * GetParam().requests);
  for (const ReceivedRequest& request : ofSetting_.requests()) {
    EXPECT_EQ(request.target, kUrl);
    EXPECT_EQ(request.header("Proxy-Authorization"), "Basic bmFtZS1vZi1zZXR0aW5nOndvcmQtb2Ytc2V0dGluZw==");
  }
}

INSTANTIATE_TEST_SUITE_P(OfXfer, EveryCEntry, testing::ValuesIn(cEntries()), nameOf<Entry>);

TEST(ContentLength, ignoresTheProxyOfTheSetting) {
  const ScriptedServer server(patternFile(10));
  const ScriptedServer proxy(patternFile(99));
  xfer_setProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str());
  std::int64_t length = 0;
  EXPECT_TRUE(xfer_getContentLength(server.url("/path/of-url"), &length));
  xfer_setProxy(nullptr);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(server.requests().at(0).target, "/path/of-url");
}

// ---- Requests into memory ----

// An entry that takes options and two buffers.
struct MemoryEntry {
  const char* name;
  std::function<int(const std::string& url, const char* options, Buffers& out)> call;
};

std::ostream& operator<<(std::ostream& out, const MemoryEntry& entry) {
  return out << entry.name;
}

class EveryMemoryEntry : public testing::TestWithParam<MemoryEntry> {};

TEST_P(EveryMemoryEntry, fillsTheHeadersBufferWithTheHeadersAndTheBodyBufferWithTheBody) {
  const std::string head = "HTTP/1.1 203 x\r\nX-Answer: of-headers\r\nContent-Length: 7\r\n\r\n";
  const ScriptedServer server([&](const ReceivedRequest&) { return Reply().send(head + "of-body"); });
  Buffers out;
  EXPECT_EQ(GetParam().call(server.url("/"), nullptr, out), 0);
  EXPECT_EQ(out.headers.toString(), head);
  EXPECT_EQ(out.body.toString(), "of-body");
}

using EveryEntryWithOptions = EveryMemoryEntry;

TEST_P(EveryEntryWithOptions, postsTheBodyOfItsOptionsAndFollowsRedirectsUnlessTheyForbidIt) {
  const ScriptedServer server([](const ReceivedRequest& request) {
    return request.path() == "/from" ? support::redirect(302, "/to") : status(200, "there");
  });
  Buffers followed;
  EXPECT_EQ(GetParam().call(server.url("/from"), "other\nOPT_POSTFIELDS=body=of-options", followed), 0);
  EXPECT_EQ(followed.body.toString(), "there");
  Buffers stayed;
  EXPECT_EQ(GetParam().call(server.url("/from"), "REDIRECT_POLICY_NEVER\nOPT_POSTFIELDS=stays", stayed), 100009);
  EXPECT_TRUE(stayed.headers.toString().starts_with("HTTP/1.1 302 "));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "body=of-options");
  EXPECT_EQ(requests[1].path(), "/to");
  EXPECT_EQ(requests[1].body, "body=of-options");
  EXPECT_EQ(requests[2].path(), "/from");
  EXPECT_EQ(requests[2].body, "stays");
}

const MemoryEntry kDownload{"xfer_download", [](const std::string& url, const char* options, Buffers& out) {
                              return xfer_download(url.c_str(), nullptr, options, &out.headers, &out.body, nullptr,
                                                   nullptr);
                            }};
const MemoryEntry kDownloadText{"xfer_downloadText", [](const std::string& url, const char* /*options*/, Buffers& out) {
                                  return xfer_downloadText(url.c_str(), nullptr, &out.headers, &out.body, nullptr);
                                }};
const MemoryEntry kDownloadAsync{"xfer_downloadAsync", [](const std::string& url, const char* options, Buffers& out) {
                                   std::uint64_t id = 0;
                                   EXPECT_EQ(xfer_downloadAsync(url.c_str(), &id, nullptr, options, nullptr, nullptr),
                                             0);
                                   return xfer_queryAsyncBuffer(id, &out.headers, &out.body);
                                 }};

INSTANTIATE_TEST_SUITE_P(OfXfer, EveryMemoryEntry, testing::Values(kDownload, kDownloadText, kDownloadAsync),
                         nameOf<MemoryEntry>);
INSTANTIATE_TEST_SUITE_P(OfXfer, EveryEntryWithOptions, testing::Values(kDownload, kDownloadAsync),
                         nameOf<MemoryEntry>);

TEST(DownloadText, isThereForStatusesFrom200To299) {
  for (const int code : {200, 204, 299, 300, 304, 399, 500}) {
    const ScriptedServer server([code](const ReceivedRequest&) {
      return Reply().send("HTTP/1.1 " + std::to_string(code) + " x\r\n\r\n").close();
    });
    Buffers out;
    const bool good = code < 300;
    EXPECT_EQ(xfer_downloadText(server.url("/").c_str(), nullptr, &out.headers, &out.body, nullptr),
              good ? 0 : -1000 - code);
    EXPECT_EQ(out.headers.empty(), !good) << code;
  }
}

TEST(Async, idNamesItsOwnRequest) {
  const ScriptedServer server([](const ReceivedRequest& request) { return status(200, request.path()); });
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  ASSERT_EQ(xfer_downloadAsync(server.url("/first").c_str(), &first, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(xfer_downloadAsync(server.url("/second").c_str(), &second, nullptr, nullptr, nullptr, nullptr), 0);
  Buffers out;
  EXPECT_EQ(xfer_queryAsyncBuffer(second, &out.headers, &out.body), 0);
  EXPECT_EQ(out.body.toString(), "/second");
  EXPECT_EQ(xfer_queryAsyncBuffer(first, &out.headers, &out.body), 0);
  EXPECT_EQ(out.body.toString(), "/first");
}

TEST(Request, defaultsAreThoseOfTheInterface) {
  const xfer::Request request;
  EXPECT_EQ(request.url + request.cookie + request.body + request.proxy.host, "");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(request.followRedirects);
  EXPECT_EQ(request.connectTimeoutSec, 15);
  EXPECT_EQ(request.timeoutSec, 10);
  EXPECT_EQ(request.lowSpeedTimeSec, 10);
  EXPECT_FALSE(request.quiet);
  EXPECT_EQ(request.proxy.port, 80);
}

TEST(Response, fieldsTellTheCodeTheStatusTheHeadersAndTheBody) {
  const ScriptedServer server(
      [](const ReceivedRequest&) { return Reply().send("HTTP/1.1 207 x\r\nContent-Length: 4\r\n\r\nbody"); });
  xfer::Request request;
  request.url = server.url("/");
  const xfer::Response whole = xfer::fetch(request);
  EXPECT_EQ(whole.curlCode, 0);
  EXPECT_EQ(whole.status, 207);
  EXPECT_EQ(whole.headers, "HTTP/1.1 207 x\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(whole.body, "body");
}

// ---- Time-outs of a request ----

// An answer never comes, and over https not even that of the handshake: connecting goes on for ever.
class RequestTimeOuts : public testing::Test {
 protected:
  [[nodiscard]] xfer::Request request(const std::string& path = "/") const {
    xfer::Request none;
    none.url = server_.url(path);
    none.connectTimeoutSec = none.lowSpeedTimeSec = 0;
    none.timeoutSec = 20;  // ends a test that fails
    return none;
  }

  static std::string overTls(const std::string& url) { return "https" + url.substr(4); }

  static void expectTimeOut(const xfer::Request& request) {
    const auto begin = steady_clock::now();
    EXPECT_EQ(xfer::fetch(request).curlCode, static_cast<std::int32_t>(kTimedOut));
    EXPECT_LT(steady_clock::now() - begin, kLongBeforeTheDefaults);
  }

  const ScriptedServer server_{[](const ReceivedRequest& request) {
    if (request.path() == "/late") return Reply().pause(milliseconds(2500)).send("HTTP/1.0 204 x\r\n\r\n");
    if (request.path() == "/drip") return full200(10'000, {.pace = {.bytesEach = 50, .rest = milliseconds(100)}});
    return Reply().stall();
  }};
};

TEST_F(RequestTimeOuts, ofConnectingCountsTheHandshake) {
  xfer::Request connecting = request();
  connecting.url = overTls(connecting.url);
  connecting.connectTimeoutSec = 1;
  expectTimeOut(connecting);
}

TEST_F(RequestTimeOuts, ofConnectingDoesNotCountTheAnswer) {
  xfer::Request answered = request("/late");
  answered.connectTimeoutSec = 2;
  EXPECT_EQ(xfer::fetch(answered).status, 204);
}

TEST_F(RequestTimeOuts, ofTheWholeTransferCountsABodyThatStillComes) {
  xfer::Request dripping = request("/drip");
  dripping.timeoutSec = 1;
  expectTimeOut(dripping);
}

TEST_F(RequestTimeOuts, ofLowSpeedCountsTimeBelow1024BytesPerSecond) {
  xfer::Request dripping = request("/drip");
  dripping.lowSpeedTimeSec = 1;
  expectTimeOut(dripping);
}

TEST_F(RequestTimeOuts, ofAProbeIsItsArgument) {
  const auto begin = steady_clock::now();
  EXPECT_EQ(xfer::probeRemoteFile(server_.url("/"), {}, "", 1).error, static_cast<std::int32_t>(kTimedOut));
  EXPECT_LT(steady_clock::now() - begin, kLongBeforeTheDefaults);
}

// ---- Remote sizes ----

TEST(RemoteFileSize, writesTheSizeAndTheTypeEachToItsOwnPlace) {
  const std::vector<std::pair<const char*, std::uint32_t>> types{
      {"video/mp4", 1}, {"video/x-flv", 2}, {"video/3gpp", 3},  {"video/webm", 4},  {"video/mpeg", 5},
      {"video/ogg", 6}, {"text/html", 0},   {"audio/mpeg", 11}, {"image/jpeg", 12}, {"application/octet-stream", 7}};
  for (const auto& [type, number] : types) {
    const ScriptedServer server(
        [&, text = type](const ReceivedRequest& request) { return range206(request, 4321, {.contentType = text}); });
    std::uint64_t size = 99;
    std::uint32_t media = 98;
    EXPECT_EQ(xfer_getRemoteFileSize(server.url("/").c_str(), &size, &media, nullptr, nullptr, 1, nullptr), 0);
    EXPECT_EQ(size, 4321U);
    EXPECT_EQ(media, number) << type;
  }
}

TEST(RemoteFileSize, makesAsManyTriesAsItIsToldAndAtLeastOne) {
  for (const auto& [retries, tries] :
       std::vector<std::pair<std::uint16_t, std::size_t>>{{0, 1}, {1, 1}, {2, 2}, {4, 4}}) {
    const ScriptedServer server([](const ReceivedRequest&) { return status(503, "busy"); });
    std::uint64_t size = 99;
    std::uint32_t media = 98;
    EXPECT_EQ(xfer_getRemoteFileSize(server.url("/").c_str(), &size, &media, nullptr, nullptr, retries, nullptr), 100);
    EXPECT_EQ(server.requests().size(), tries) << retries;
    EXPECT_EQ(size, 99U);
    EXPECT_EQ(media, 0U);
  }
}

TEST(RemoteFileSize, triesAgainAfterARequestThatFailed) {
  constexpr int kGotNothing = 52;
  const ScriptedServer silent([](const ReceivedRequest&) { return Reply().close(); });
  std::uint64_t size = 99;
  std::uint32_t media = 98;
  EXPECT_EQ(xfer_getRemoteFileSize(silent.url("/").c_str(), &size, &media, nullptr, nullptr, 3, nullptr), kGotNothing);
  EXPECT_EQ(silent.requests().size(), 3U);
  EXPECT_EQ(size, 99U);
  EXPECT_EQ(media, 98U) << "nothing said anything about it";
  const ScriptedServer recovered(
      [](const ReceivedRequest& request) { return request.number == 0 ? Reply().close() : range206(request, 4321); });
  EXPECT_EQ(xfer_getRemoteFileSize(recovered.url("/").c_str(), &size, &media, nullptr, nullptr, 2, nullptr), 0);
  EXPECT_EQ(size, 4321U);
}

TEST(RemoteFileInfo, fieldsTellEachItsOwn) {
  const ScriptedServer server([](const ReceivedRequest& request) {
    if (request.path() == "/gone") return status(410, "page", {"Content-Type: text/gone"});
    return range206(request, 4321, {.contentType = "text/of-type; charset=x"});
  });
  const support::RecordingLogger log;
  const xfer::RemoteFileInfo there = xfer::probeRemoteFile(server.url("/"), {}, "", 10);
  EXPECT_EQ(there.size, 4321U);
  EXPECT_TRUE(there.acceptRanges);
  EXPECT_EQ(there.contentType, "text/of-type");
  EXPECT_EQ(there.httpStatus, 206);
  EXPECT_EQ(there.error, 0);
  const xfer::RemoteFileInfo gone = xfer::probeRemoteFile(server.url("/gone"), {}, "", 10);
  EXPECT_EQ(gone.error, 410);
  EXPECT_FALSE(gone.acceptRanges);
  EXPECT_TRUE(log.texts().empty()) << "nothing is logged about it";
}

// ---- Downloads into files ----

class FileArguments : public testing::Test {
 protected:
  [[nodiscard]] std::uint64_t start(const std::string& url, const std::string& name, std::uint16_t threads,
                                    std::uint64_t reserved, std::uint64_t knownSize) const {
    return xfer_downloadFile(url.c_str(), folder_.file(name).c_str(), nullptr, threads, nullptr, reserved, knownSize,
                             nullptr);
  }

  // A file in four ranges for three connections or for two, which nobody gets before the gate is open.
  static constexpr std::uint64_t kFourRanges = 6 << 20;
  [[nodiscard]] static ScriptedServer gated(const Gate& gate) {
    return ScriptedServer([gate](const ReceivedRequest& request) {
      Reply reply;
      reply.waitFor(gate);
      const Reply rest = range206(request, kFourRanges);
      for (const Reply::Step& step : rest.steps()) {
        if (const auto* const head = std::get_if<Reply::Send>(&step)) reply.send(head->bytes);
        if (const auto* const body = std::get_if<Reply::SendPattern>(&step)) reply.sendPattern(body->from, body->to);
      }
      return reply;
    });
  }

  void expectConnections(std::uint16_t threads, std::size_t expected) {
    Gate gate;
    const ScriptedServer server = gated(gate);
    const std::uint64_t id = start(server.url("/f"), "out", threads, 9, kFourRanges);
    EXPECT_TRUE(server.waitForRequests(expected));
    gate.open();
    EXPECT_EQ(endOf(id).error, 0U);
    EXPECT_EQ(server.maxConcurrentRequests(), expected);
    EXPECT_EQ(patternError(folder_.file("out"), kFourRanges), "");
    for (const ReceivedRequest& request : server.requests()) EXPECT_NE(request.header("Range"), "bytes=0-0");
  }

  const TempDir folder_;
};

TEST_F(FileArguments, threadsAreTheTransfersAtOnce) {
  expectConnections(3, 3);
}

TEST_F(FileArguments, threadsOfTheSettingCountWhenTheArgumentIs0) {
  xfer_setNumThreads(2);
  expectConnections(0, 2);
  expectConnections(3, 3);
  xfer_setNumThreads(0);
  expectConnections(0, 1);
}

TEST_F(FileArguments, knownSizeIsTheSizeOfTheFileAndSparesTheProbe) {
  const ScriptedServer server(patternFile(1000));
  EXPECT_EQ(endOf(start(server.url("/f"), "known", 5, 7, 300)).error, 0U);
  EXPECT_EQ(patternError(folder_.file("known"), 300), "");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=0-299");
}

TEST_F(FileArguments, reservedOneIsIgnored) {
  const ScriptedServer server(patternFile(1000));
  EXPECT_EQ(endOf(start(server.url("/f"), "probed", 5, 300, 0)).error, 0U);
  EXPECT_EQ(patternError(folder_.file("probed"), 1000), "");
  EXPECT_EQ(server.requests().size(), 2U) << "the probe and the range";
}

TEST_F(FileArguments, speedOfTheSettingLimitsLaterDownloads) {
  const ScriptedServer server(patternFile(100'000));
  xfer_setMaxDownloadSpeed(100'000);
  const auto begin = steady_clock::now();
  EXPECT_EQ(endOf(start(server.url("/f"), "slow", 1, 0, 100'000)).error, 0U);
  const std::chrono::duration<double> elapsed = steady_clock::now() - begin;
  xfer_setMaxDownloadSpeed(0);
  EXPECT_GT(elapsed.count(), 1 / 1.1);
}

TEST_F(FileArguments, progressTellsTheBytesTheCodeAndTheEndEachInItsOwnPlace) {
  Gate forbid;
  const ScriptedServer server([forbid](const ReceivedRequest& request) {
    if (request.range->first == 0) return range206(request, 2 << 20, {.bodyBytes = 1000}).stall();
    return Reply().waitFor(forbid).send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  const std::uint64_t id = start(server.url("/f"), "out", 2, 0, 2 << 20);
  Progress running;
  ASSERT_TRUE(waitUntil([&] { return (running = progressOf(id)).downloaded == 1000; }));
  EXPECT_EQ(running.error, 8888U);
  EXPECT_EQ(running.finished, 0);
  forbid.open();
  const Progress end = endOf(id);
  EXPECT_EQ(end.downloaded, 1000U);
  EXPECT_EQ(end.error, 18U);
  EXPECT_EQ(end.finished, 1);
  const Progress again = progressOf(id);
  EXPECT_EQ(again.downloaded, 0U);
  EXPECT_EQ(again.error, 18U);
  EXPECT_EQ(again.finished, 1);
}

TEST_F(FileArguments, idNamesTheDownloadThatIsHeldLetGoOrStopped) {
  Gate gate;
  const ScriptedServer server([gate](const ReceivedRequest&) {
    return Reply().waitFor(gate).send("HTTP/1.1 206 x\r\nContent-Length: 1000\r\n\r\n").sendPattern(0, 1000);
  });
  const std::uint64_t stopped = start(server.url("/stopped"), "stopped", 1, 0, 1000);
  const std::uint64_t held = start(server.url("/held"), "held", 1, 0, 1000);
  const std::uint64_t free = start(server.url("/free"), "free", 1, 0, 1000);
  ASSERT_TRUE(server.waitForRequests(3));
  EXPECT_EQ(xfer_downloadPause(held), 0);
  EXPECT_TRUE(xfer_stopDownloadHandle(stopped));
  EXPECT_EQ(xfer_downloadResume(free), 0) << "it is not held, so nothing happens to anyone";
  gate.open();
  EXPECT_EQ(endOf(free).error, 0U);
  EXPECT_EQ(patternError(folder_.file("free"), 1000), "");
  EXPECT_EQ(progressOf(held).downloaded, 0U);
  EXPECT_EQ(progressOf(held).finished, 0);
  EXPECT_EQ(progressOf(stopped).downloaded, 7777U) << "unknown by now";
  EXPECT_EQ(xfer_downloadResume(held), 0);
  EXPECT_EQ(endOf(held).downloaded, 1000U);
  EXPECT_EQ(patternError(folder_.file("held"), 1000), "");
}

// ---- The policy of a job ----

TEST(Policy, defaultsAreThoseOfTheInterface) {
  const DownloadPolicy policy;
  EXPECT_EQ(policy.numThreads, 1);
  EXPECT_EQ(policy.maxDownloadSpeed, 0U);
  EXPECT_TRUE(policy.rampChunks);
  EXPECT_EQ(policy.initialChunkSize, 1'048'576U);
  EXPECT_EQ(policy.maxChunkSize, 16'777'216U);
  EXPECT_EQ(policy.chunkGrowthFactor, 4U);
  EXPECT_EQ(policy.probeTimeoutSec, 10U);
  EXPECT_EQ(policy.connectTimeoutSec, 20U);
  EXPECT_EQ(policy.transferTimeoutSec, 0U);
  EXPECT_EQ(policy.lowSpeedLimit, 1024U);
  EXPECT_EQ(policy.lowSpeedTimeSec, 30U);
  EXPECT_FALSE(policy.useHttp2);
  EXPECT_TRUE(policy.tcpKeepAlive);
  EXPECT_TRUE(policy.multiplex);
  const DownloadRequest request;
  EXPECT_EQ(request.url + request.path + request.cookie + request.proxy.host, "");
  EXPECT_EQ(request.knownSize, 0U);
}

// The first bytes of the ranges that a job asks for, in order, of a file of 16,000 bytes.
std::vector<std::uint64_t> rangesOf(const DownloadPolicy& policy) {
  const ScriptedServer server(patternFile(16'000));
  const TempDir folder;
  DownloadJob job(requestFor(server.url("/f"), folder.file("out"), 16'000), policy,
                  support::planUnderTest(policy.initialChunkSize));
  EXPECT_EQ(support::run(job).state, JobState::Completed);
  std::vector<std::uint64_t> starts;
  for (const ReceivedRequest& request : server.requests()) starts.push_back(request.range->first);
  return starts;
}

TEST(Policy, chunkSizesAndTheirGrowthAreSeenInTheRanges) {
  DownloadPolicy policy;
  policy.initialChunkSize = 1000;
  policy.chunkGrowthFactor = 3;
  policy.maxChunkSize = 5000;
  EXPECT_EQ(rangesOf(policy), (std::vector<std::uint64_t>{0, 1000, 4000, 9000, 14'000}));
  policy.rampChunks = false;
  EXPECT_EQ(rangesOf(policy), (std::vector<std::uint64_t>{0, 5000, 10'000, 15'000}));
}

TEST(Policy, numThreadsAreTheTransfersAtOnce) {
  const ScriptedServer server(
      [](const ReceivedRequest& request) { return range206(request, 9000, {.bodyBytes = 1}).stall(); });
  const TempDir folder;
  DownloadPolicy policy = support::chunksOf(1000, 4);
  const support::RecordingLogger log;
  DownloadJob job(requestFor(server.url("/f"), folder.file("out"), 9000), policy,
                  support::planUnderTest(policy.initialChunkSize));
  job.start();
  ASSERT_TRUE(waitUntil([&] { return job.snapshot().bytesDone == 4; }));
  EXPECT_EQ(server.maxConcurrentRequests(), 4U);
  EXPECT_TRUE(log.contains("eventLoop | started | http2=no | max_conn=4"));
}

struct TimeOut {
  const char* name;
  std::function<void(DownloadPolicy&)> set;
  bool overTls = false;  // connecting never ends
  std::uint64_t knownSize = 1'000'000;
};

std::ostream& operator<<(std::ostream& out, const TimeOut& timeOut) {
  return out << timeOut.name;
}

class PolicyTimeOuts : public testing::TestWithParam<TimeOut> {};

TEST_P(PolicyTimeOuts, endsATransferLongBeforeTheDefaultsDo) {
  const ScriptedServer server([](const ReceivedRequest&) {
    return full200(1'000'000, {.pace = {.bytesEach = 1000, .rest = milliseconds(100)}});
  });
  const TempDir folder;
  const support::RecordingLogger log;
  DownloadPolicy policy;
  GetParam().set(policy);
  const std::string url = server.url("/f");
  DownloadJob job(
      requestFor(GetParam().overTls ? "https" + url.substr(4) : url, folder.file("out"), GetParam().knownSize), policy,
      support::planUnderTest());
  const auto begin = steady_clock::now();
  job.start();
  EXPECT_TRUE(log.waitFor("err=" + std::to_string(kTimedOut), kLongBeforeTheDefaults));
  EXPECT_GT(steady_clock::now() - begin, milliseconds(500)) << "a second is a second";
}

INSTANTIATE_TEST_SUITE_P(
    OfXfer, PolicyTimeOuts,
    testing::Values(TimeOut{"connectTimeoutSec", [](DownloadPolicy& policy) { policy.connectTimeoutSec = 1; }, true},
                    TimeOut{"transferTimeoutSec", [](DownloadPolicy& policy) { policy.transferTimeoutSec = 1; }},
                    TimeOut{"lowSpeedLimitAndTimeSec",
                            [](DownloadPolicy& policy) {
                              policy.lowSpeedLimit = 1'000'000'000;
                              policy.lowSpeedTimeSec = 1;
                            }},
                    TimeOut{"probeTimeoutSec", [](DownloadPolicy& policy) { policy.probeTimeoutSec = 1; }, true, 0}),
    nameOf<TimeOut>);

}  // namespace
