#include "outcome.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using xfer::DownloadSnapshot;
using xfer::JobState;
using xfer_get::Asked;
using xfer_get::downloadOutcome;
using xfer_get::ExitCode;
using xfer_get::infoOutcome;
using xfer_get::Outcome;
using xfer_get::responseOutcome;

const Asked kAsked{"http://host/a", "/tmp/a"};

DownloadSnapshot failed(std::int32_t errorCode, std::int32_t httpStatus = 0) {
  DownloadSnapshot snapshot;
  snapshot.state = JobState::Failed;
  snapshot.errorCode = errorCode;
  snapshot.httpStatus = httpStatus;
  return snapshot;
}

xfer::Response broken(std::int32_t curlCode) {
  xfer::Response response;
  response.curlCode = curlCode;
  return response;
}

xfer::RemoteFileInfo unknown(std::int32_t error, std::int32_t httpStatus = 0) {
  xfer::RemoteFileInfo info;
  info.error = error;
  info.httpStatus = httpStatus;
  return info;
}

// ---- The sentences, row by row ----

struct Sentence {
  std::int32_t errorCode;
  std::int32_t httpStatus;
  std::string failureText;
  ExitCode exitCode;
  std::string message;
};

void PrintTo(const Sentence& sentence, std::ostream* out) {
  *out << sentence.errorCode << ", " << sentence.httpStatus << ", " << sentence.failureText;
}

class SentenceOfADownload : public testing::TestWithParam<Sentence> {};

TEST_P(SentenceOfADownload, saysWhatWasAskedWhatCameAndWhatToDo) {
  const Sentence& sentence = GetParam();
  const Outcome outcome =
      downloadOutcome(kAsked, failed(sentence.errorCode, sentence.httpStatus), sentence.failureText);
  EXPECT_EQ(outcome.message, sentence.message);
  EXPECT_EQ(outcome.code, sentence.exitCode);
}

const std::string kPlace = "make room, or choose another place";
const std::string kNoHttp2 = "check the scheme and the port; HTTP/2 alone is not understood";

INSTANTIATE_TEST_SUITE_P(
    OfACode, SentenceOfADownload,
    testing::Values(
        Sentence{-1, 0, "no transfer could be set up", xfer_get::kInternal,
                 "http://host/a: the request could not be made: no transfer could be set up (code -1)"},
        Sentence{-1, 0, "No space left on device", xfer_get::kFile,
                 "/tmp/a: the file could not be written: No space left on device (code -1); " + kPlace},
        Sentence{1, 0, "Received HTTP/0.9 when not allowed", xfer_get::kNetwork,
                 "http://host/a: the server does not speak HTTP/1.1: Received HTTP/0.9 when not allowed (code 1); " +
                     kNoHttp2},
        Sentence{1, 0, "Protocol \"ftp\" disabled (redirected to ftp://host/x)", xfer_get::kNetwork,
                 "http://host/a: the server redirects to an address that is neither http nor https: Protocol \"ftp\" "
                 "disabled (redirected to ftp://host/x) (code 1)"},
        Sentence{1, 0, "Protocol \"gopher\" disabled", xfer_get::kUsage,
                 "http://host/a: only http and https URLs can be fetched: Protocol \"gopher\" disabled (code 1)"},
        Sentence{3, 0, "Malformed input", xfer_get::kUsage,
                 "http://host/a: the URL is malformed: Malformed input (code 3); correct it, and write a blank as %20"},
        Sentence{3, 302, "The redirect target URL could not be parsed: Bad path", xfer_get::kNetwork,
                 "http://host/a: the server redirects to a malformed address: The redirect target URL could not be "
                 "parsed: Bad path (code 3)"},
        Sentence{5, 0, "Could not resolve proxy: p", xfer_get::kNetwork,
                 "http://host/a: the proxy's name could not be resolved: Could not resolve proxy: p (code 5); check "
                 "the proxy's name"},
        Sentence{6, 0, "Could not resolve host: hsot", xfer_get::kNetwork,
                 "http://host/a: the host's name could not be resolved: Could not resolve host: hsot (code 6); check "
                 "the name"},
        Sentence{7, 0, "Failed to connect to host port 1", xfer_get::kNetwork,
                 "http://host/a: could not connect: Failed to connect to host port 1 (code 7); check the host and the "
                 "port"},
        Sentence{18, 206, "10 of 100 bytes came", xfer_get::kNetwork,
                 "http://host/a: the server sent less than it announced or was asked for: 10 of 100 bytes came "
                 "(code 18); try again"},
        Sentence{23, 0, "", xfer_get::kInternal, "http://host/a: the answer could not be stored (code 23)"},
        Sentence{27, 0, "a header line of the answer is too long, or memory ran out", xfer_get::kNetwork,
                 "http://host/a: the server's answer cannot be read: a header line of the answer is too long, or "
                 "memory ran out (code 27)"},
        Sentence{27, 0, "", xfer_get::kInternal, "http://host/a: out of memory (code 27)"},
        Sentence{28, 206, "Operation too slow", xfer_get::kNetwork,
                 "http://host/a: it took too long: Operation too slow (code 28); try later"},
        Sentence{33, 206, "the size was 1000, now it is 2000", xfer_get::kNetwork,
                 "http://host/a: the server sent other bytes than asked for, or the remote file changed: the size was "
                 "1000, now it is 2000 (code 33); start again"},
        Sentence{35, 0, "wrong version number", xfer_get::kNetwork,
                 "http://host/a: the TLS connection could not be made: wrong version number (code 35); check the "
                 "scheme and the port"},
        Sentence{42, 0, "Callback aborted", xfer_get::kCancelled, "http://host/a: cancelled (code 42)"},
        Sentence{43, 0, "a line break in the cookie or a header line", xfer_get::kUsage,
                 "http://host/a: a header, the cookie or an option cannot be used: a line break in the cookie or a "
                 "header line (code 43)"},
        Sentence{47, 302, "Maximum (10) redirects followed", xfer_get::kNetwork,
                 "http://host/a: too many redirects: Maximum (10) redirects followed (code 47)"},
        Sentence{52, 0, "Empty reply from server", xfer_get::kNetwork,
                 "http://host/a: the server closed the connection without an answer (code 52); " + kNoHttp2},
        Sentence{55, 0, "Send failure: Broken pipe", xfer_get::kNetwork,
                 "http://host/a: sending failed: Send failure: Broken pipe (code 55); try again"},
        Sentence{56, 0, "Recv failure: Connection reset by peer", xfer_get::kNetwork,
                 "http://host/a: receiving failed: Recv failure: Connection reset by peer (code 56); try again"},
        Sentence{60, 0, "self-signed certificate", xfer_get::kTrust,
                 "http://host/a: the server's certificate is refused: self-signed certificate (code 60); --cacert "
                 "names those that are trusted, -k accepts any"},
        Sentence{77, 0, "error setting certificate file: x", xfer_get::kTrust,
                 "http://host/a: the certificates to trust cannot be read: error setting certificate file: x (code 77)"
                 "; check the file of --cacert, or install the system's"},
        Sentence{90, 0, "SSL: public key does not match pinned public key", xfer_get::kTrust,
                 "http://host/a: the server's key is not the one of --pinnedpubkey: SSL: public key does not match "
                 "pinned public key (code 90); ask who runs the server for its key"},
        Sentence{92, 0, "stream 1 was closed", xfer_get::kNetwork,
                 "http://host/a: the transfer failed: stream 1 was closed (code 92)"},
        Sentence{100, 0, "", xfer_get::kNetwork, "http://host/a: the server's answer is too large (code 100)"},
        Sentence{100000, 0, "", xfer_get::kInternal, "http://host/a: out of memory or threads (code 100000)"},
        Sentence{100004, 0, "it is being written by another download", xfer_get::kFile,
                 "/tmp/a: the file could not be created: it is being written by another download (code 100004); wait "
                 "for that one, or choose another name"},
        Sentence{100004, 0, "Permission denied", xfer_get::kFile,
                 "/tmp/a: the file could not be created: Permission denied (code 100004); check the folder, or choose "
                 "another place"},
        Sentence{100006, 0, "", xfer_get::kInternal,
                 "/tmp/a: the file was not open at its end (code 100006); please report this"},
        Sentence{100024, 0, "not a regular file", xfer_get::kFile,
                 "/tmp/a: this cannot hold a download: not a regular file (code 100024); choose another name"},
        Sentence{
            100024, 0, "1000 bytes: No space left on device", xfer_get::kFile,
            "/tmp/a: there is no room for the file: 1000 bytes: No space left on device (code 100024); " + kPlace}));

const std::string kAnswered = "http://host/a: the server answered with HTTP status ";
const std::string kNoTarget = " to a request for a range; it names no address to go on to";
const std::string kOfARange = " to a request for a range";

INSTANTIATE_TEST_SUITE_P(
    OfAStatus, SentenceOfADownload,
    testing::Values(
        Sentence{204, 204, "HTTP status 204" + kOfARange, xfer_get::kHttpStatus,
                 kAnswered + "204 to a request for a range; there is no file at this address"},
        Sentence{301, 301, "HTTP status 301" + kOfARange, xfer_get::kHttpStatus, kAnswered + "301" + kNoTarget},
        Sentence{18, 302, "HTTP status 302" + kOfARange, xfer_get::kHttpStatus, kAnswered + "302" + kNoTarget},
        Sentence{303, 303, "HTTP status 303" + kOfARange, xfer_get::kHttpStatus, kAnswered + "303" + kNoTarget},
        Sentence{18, 304, "HTTP status 304" + kOfARange, xfer_get::kHttpStatus,
                 kAnswered + "304 to a request for a range; leave out header lines such as If-None-Match"},
        Sentence{307, 307, "HTTP status 307" + kOfARange, xfer_get::kHttpStatus, kAnswered + "307" + kNoTarget},
        Sentence{308, 308, "HTTP status 308" + kOfARange, xfer_get::kHttpStatus, kAnswered + "308" + kNoTarget},
        Sentence{400, 0, "", xfer_get::kHttpStatus, kAnswered + "400"},
        Sentence{401, 0, "HTTP status 401", xfer_get::kHttpStatus,
                 kAnswered + "401; send a login with -H \"Authorization: ...\""},
        Sentence{18, 403, "HTTP status 403", xfer_get::kHttpStatus,
                 kAnswered + "403; it may want a cookie (-b), a login (-H) or another user agent (-A)"},
        Sentence{404, 404, "HTTP status 404", xfer_get::kHttpStatus, kAnswered + "404; check the address"},
        Sentence{407, 407, "HTTP status 407", xfer_get::kHttpStatus,
                 "http://host/a: the proxy answered with HTTP status 407; log in to the proxy with -x "
                 "user:password@host"},
        Sentence{56, 0, "HTTP status 407 from the proxy", xfer_get::kHttpStatus,
                 "http://host/a: the proxy answered with HTTP status 407 from the proxy; log in to the proxy with -x "
                 "user:password@host"},
        Sentence{56, 502, "HTTP status 502 from the proxy", xfer_get::kHttpStatus,
                 "http://host/a: the connection could not be made: HTTP status 502 from the proxy; check the proxy"},
        Sentence{408, 408, "", xfer_get::kHttpStatus, kAnswered + "408; try later"},
        Sentence{410, 410, "", xfer_get::kHttpStatus, kAnswered + "410; check the address"},
        Sentence{416, 416, "", xfer_get::kHttpStatus, kAnswered + "416; check the size of --known-size"},
        Sentence{425, 425, "", xfer_get::kHttpStatus, kAnswered + "425; try later"},
        Sentence{429, 429, "HTTP status 429; the server asks to be left alone for 900 s", xfer_get::kHttpStatus,
                 kAnswered + "429; the server asks to be left alone for 900 s; try later, or over fewer connections "
                             "(-n)"},
        Sentence{500, 500, "", xfer_get::kHttpStatus, kAnswered + "500; try later"},
        Sentence{502, 502, "", xfer_get::kHttpStatus, kAnswered + "502; try later"},
        Sentence{18, 503, "", xfer_get::kHttpStatus, kAnswered + "503; try later, or over fewer connections (-n)"},
        Sentence{56, 503, "HTTP status 503: Recv failure", xfer_get::kHttpStatus,
                 kAnswered + "503: Recv failure; try later, or over fewer connections (-n)"},
        Sentence{56, 503, "", xfer_get::kHttpStatus, kAnswered + "503; try later, or over fewer connections (-n)"},
        Sentence{504, 504, "", xfer_get::kHttpStatus, kAnswered + "504; try later"},
        Sentence{999, 0, "", xfer_get::kHttpStatus, kAnswered + "999"},
        Sentence{100, 100, "", xfer_get::kNetwork, "http://host/a: the server's answer is too large (code 100)"}));

// ---- Downloads ----

TEST(DownloadOutcome, ofACompletedOneIsSilentSuccess) {
  DownloadSnapshot snapshot;
  snapshot.state = JobState::Completed;
  EXPECT_EQ(downloadOutcome(kAsked, snapshot, "").code, xfer_get::kDone);
  EXPECT_EQ(downloadOutcome(kAsked, snapshot, "").message, "");
}

TEST(DownloadOutcome, ofACancelledOneIs130) {
  DownloadSnapshot snapshot;
  snapshot.state = JobState::Cancelled;
  EXPECT_EQ(downloadOutcome(kAsked, snapshot, "").code, 130);
  EXPECT_EQ(downloadOutcome(kAsked, snapshot, "").message, "http://host/a: cancelled")
      << "before the size was known there was no file";
  snapshot.totalBytes = 1000;
  EXPECT_EQ(downloadOutcome(kAsked, snapshot, "").code, 130);
  EXPECT_EQ(downloadOutcome(kAsked, snapshot, "").message,
            "http://host/a: cancelled; the partial file was left in place");
  EXPECT_EQ(downloadOutcome({"http://host/a", ""}, snapshot, "").message, "http://host/a: cancelled");
}

// Whatever libcurl makes up: no failure ends in exit code 0, without a word, or in a sentence that hides its number.
TEST(DownloadOutcome, ofAnyLibcurlCodeIsAFailureWithItsNumber) {
  for (std::int32_t code = 1; code <= 101; ++code) {
    const Outcome outcome = downloadOutcome(kAsked, failed(code), "");
    EXPECT_NE(outcome.code, xfer_get::kDone) << code;
    EXPECT_NE(outcome.code, xfer_get::kHttpStatus) << code;
    EXPECT_NE(outcome.message.find("(code " + std::to_string(code) + ")"), std::string::npos) << outcome.message;
  }
}

TEST(DownloadOutcome, ofAnyErrorStatusIs5) {
  for (std::int32_t status = 400; status < 600; ++status) {
    EXPECT_EQ(downloadOutcome(kAsked, failed(status), "").code, 5) << "met by the question for the size: " << status;
    EXPECT_EQ(downloadOutcome(kAsked, failed(status, status), "").code, 5) << "met by a range: " << status;
  }
}

TEST(DownloadOutcome, ofAFailureBesideAnInterimStatusIsTheFailure) {
  EXPECT_EQ(downloadOutcome(kAsked, failed(60, 302), "").code, xfer_get::kTrust) << "of the redirect's target";
  EXPECT_EQ(downloadOutcome(kAsked, failed(18, 200), "").code, xfer_get::kNetwork);
}

TEST(DownloadOutcome, namesStandardOutputWhereThereIsNoFile) {
  const Outcome outcome = downloadOutcome({"http://host/a", ""}, failed(-1), "Broken pipe");
  EXPECT_EQ(
      outcome.message,
      "standard output: the file could not be written: Broken pipe (code -1); make room, or choose another place");
}

TEST(DownloadOutcome, leavesItOpenWhetherTheProxyOrTheServerAnswered) {
  const auto message = [](const std::string& url, std::int32_t status) {
    return downloadOutcome({url, "a", true}, failed(status, status), "").message;
  };
  EXPECT_EQ(message("http://host/a", 404),
            "http://host/a: the server or the proxy answered with HTTP status 404; check the address");
  EXPECT_EQ(message("https://host/a", 404),
            "https://host/a: the server answered with HTTP status 404; check the address")
      << "the proxy only passes bytes on";
  EXPECT_EQ(message("http://host/a", 407).find("the server or"), std::string::npos) << "only a proxy asks so";
}

// ---- What gets into a message ----

std::string messageOf(const std::string& url, const std::string& failureText = "", const std::string& path = "a") {
  return downloadOutcome({url, path}, failed(failureText.empty() ? 23 : 100004), failureText).message;
}

std::string urlIn(const std::string& message) {
  return message.substr(0, message.find(": the answer"));
}

// What a login is, and what a terminal can be shown, is tested where it is decided: url_test.cpp, text_width_test.cpp.
TEST(Message, hasNoLoginOfTheUrl) {
  EXPECT_EQ(urlIn(messageOf("http://user:pass@host/a@b?c@d")), "http://host/a@b?c@d");
}

TEST(Message, bringsNoControlCharacterToATerminal) {
  EXPECT_EQ(urlIn(messageOf("http://h/\x1b[2J\r\n\t\x7f\x1f~")), "http://h/?[2J?????~");
  const std::string came = messageOf("http://h/", "\x1b]0;x\a", "b\x1b[1m");
  EXPECT_EQ(came.substr(0, came.find(" (code")), "b?[1m: the file could not be created: ?]0;x?");
}

// ---- Requests ----

TEST(ResponseOutcome, isTheStatusUnlessTheTransferFailed) {
  xfer::Response response;
  response.status = 200;
  EXPECT_EQ(responseOutcome(kAsked, response, "").code, 0);
  EXPECT_EQ(responseOutcome(kAsked, response, "").message, "");
  response.status = 302;
  EXPECT_EQ(responseOutcome(kAsked, response, "").code, 0) << "a redirect not to be followed is what was asked for";
  response.status = 404;
  EXPECT_EQ(responseOutcome(kAsked, response, "").code, 5);
  EXPECT_EQ(responseOutcome(kAsked, response, "").message, kAnswered + "404; check the address");
  response.curlCode = 7;
  EXPECT_EQ(responseOutcome(kAsked, response, "").code, 4);
  EXPECT_EQ(responseOutcome(kAsked, broken(-1), "").code, xfer_get::kInternal) << "no file is written";
  EXPECT_EQ(responseOutcome(kAsked, broken(-1), "").message, "http://host/a: the request could not be made (code -1)");
}

TEST(ResponseOutcome, namesTheProxyThatDoesNotConnect) {
  const Outcome outcome = responseOutcome(kAsked, broken(56), "HTTP status 407 from the proxy");
  EXPECT_EQ(outcome.code, xfer_get::kHttpStatus);
  EXPECT_NE(outcome.message.find("-x user:password@host"), std::string::npos) << outcome.message;
}

TEST(InfoOutcome, tellsAStatusFromALibcurlCode) {
  EXPECT_EQ(infoOutcome(kAsked, unknown(0, 206), "").code, 0);
  EXPECT_EQ(infoOutcome(kAsked, unknown(0, 206), "").message, "");
  EXPECT_EQ(infoOutcome(kAsked, unknown(404, 404), "").message, kAnswered + "404; check the address");
  EXPECT_EQ(infoOutcome(kAsked, unknown(6), "Could not resolve host: hsot").message,
            "http://host/a: the host's name could not be resolved: Could not resolve host: hsot (code 6); check the "
            "name");
  EXPECT_EQ(infoOutcome(kAsked, unknown(100), "").code, xfer_get::kNetwork);
}

// ---- What the program adds ----

TEST(FileOutcome, namesTheFileAndWhatCameOfIt) {
  const xfer_get::Asked asked{"http://host/a", "out", false};
  const Outcome outcome = xfer_get::fileOutcome(asked, "this is a folder");
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.message, "out: this is a folder");
}

TEST(ChecksumOutcome, namesBothChecksumsWhereTheyDiffer) {
  const xfer_get::Checksum wanted{xfer_get::ChecksumAlgorithm::Md5, "ab"};
  EXPECT_EQ(xfer_get::checksumOutcome({"http://host/a", "out", false}, wanted, "ab").code, 0);
  const Outcome differs = xfer_get::checksumOutcome({"http://host/a", "", false}, wanted, "cd");
  EXPECT_EQ(differs.code, 7);
  EXPECT_EQ(differs.message, "standard output: its md5 is cd, not ab; do not use it");
  const Outcome unknown = xfer_get::uncheckedOutcome({"http://host/a", "out", false});
  EXPECT_EQ(unknown.code, 130);
  EXPECT_EQ(unknown.message, "out: cancelled before its checksum was known; the file is left in place");
}

TEST(LateOutcome, namesTheTime) {
  const Outcome late = xfer_get::lateOutcome({"http://user:pass@host/a", "out", false}, 7);
  EXPECT_EQ(late.code, 4);
  EXPECT_EQ(late.message, "http://host/a: not done within the 7 s of --max-time; a partial file is left in place");
}

TEST(EncodingNote, namesTheFileAndItsEncoding) {
  EXPECT_EQ(xfer_get::encodingNote({"http://host/a", "out", false}, "gz\x1bip"),
            "out: stored as the server sent it, with Content-Encoding gz?ip, which was not asked for");
}

}  // namespace
