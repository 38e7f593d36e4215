#include "environment_proxy.h"

#include <gtest/gtest.h>

#include <map>

using xfer_get::ProxyChoice;
using xfer_get::proxyFromEnvironment;

namespace {

using Variables = std::map<std::string, std::string>;

ProxyChoice choose(const std::string& url, const Variables& variables) {
  return proxyFromEnvironment(url, [&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional(found->second);
  });
}

std::string hostFor(const std::string& url, const Variables& variables) {
  const ProxyChoice choice = choose(url, variables);
  EXPECT_EQ(choice.error, "");
  return choice.proxy.host;
}

const Variables kAll{{"http_proxy", "small-http"},   {"HTTP_PROXY", "great-http"}, {"https_proxy", "small-https"},
                     {"HTTPS_PROXY", "great-https"}, {"all_proxy", "small-all"},   {"ALL_PROXY", "great-all"}};

Variables without(Variables variables, std::initializer_list<const char*> names) {
  for (const char* name : names) variables.erase(name);
  return variables;
}

}  // namespace

TEST(EnvironmentProxy, isNoneWhereNothingIsSet) {
  EXPECT_EQ(hostFor("http://host/", {}), "");
  EXPECT_EQ(hostFor("https://host/", {{"http_proxy", "proxy"}, {"no_proxy", ""}}), "");
  EXPECT_EQ(hostFor("http://host/", {{"http_proxy", ""}, {"all_proxy", ""}}), "");
}

TEST(EnvironmentProxy, variableOfTheSchemeComesBeforeTheOneForAll) {
  EXPECT_EQ(hostFor("http://host/", kAll), "small-http");
  EXPECT_EQ(hostFor("HTTP://host/", kAll), "small-http");
  EXPECT_EQ(hostFor("host/file", kAll), "small-http") << "a URL without a scheme is http";
  EXPECT_EQ(hostFor("https://host/", kAll), "small-https");
  EXPECT_EQ(hostFor("https://host/", without(kAll, {"https_proxy"})), "great-https");
  EXPECT_EQ(hostFor("https://host/", without(kAll, {"https_proxy", "HTTPS_PROXY"})), "small-all");
  EXPECT_EQ(hostFor("https://host/", without(kAll, {"https_proxy", "HTTPS_PROXY", "all_proxy"})), "great-all");
}

TEST(EnvironmentProxy, httpProxyInCapitalsIsNotRead) {
  EXPECT_EQ(hostFor("http://host/", {{"HTTP_PROXY", "proxy"}}), "");
  EXPECT_EQ(hostFor("http://host/", without(kAll, {"http_proxy"})), "small-all");
}

TEST(EnvironmentProxy, emptyVariableIsNotSet) {
  EXPECT_EQ(hostFor("https://host/", {{"https_proxy", ""}, {"HTTPS_PROXY", "proxy"}}), "proxy");
}

TEST(EnvironmentProxy, isTakenApartLikeAUrl) {
  const ProxyChoice choice = choose("http://host/", {{"http_proxy", "HTTP://us%40er:p%3Ass%25@proxy.example:3128/"}});
  EXPECT_EQ(choice.error, "");
  EXPECT_EQ(choice.proxy.host, "proxy.example");
  EXPECT_EQ(choice.proxy.port, 3128);
  EXPECT_EQ(choice.proxy.username, "us@er");
  EXPECT_EQ(choice.proxy.password, "p:ss%");
}

TEST(EnvironmentProxy, kindThatIsNotSupportedIsRefusedByName) {
  for (const char* kind : {"socks", "socks4", "socks4a", "socks5", "socks5h", "SOCKS5"}) {
    const ProxyChoice choice = choose("http://host/", {{"all_proxy", std::string(kind) + "://user:secret@proxy:1080"}});
    EXPECT_EQ(choice.error,
              "all_proxy: SOCKS proxies are not supported; name another proxy with -x, or none with -x \"\"");
    EXPECT_EQ(choice.proxy.host, "");
  }
  EXPECT_EQ(choose("https://host/", {{"HTTPS_PROXY", "https://proxy"}}).error,
            "HTTPS_PROXY: only http proxies are supported; name another proxy with -x, or none with -x \"\"");
}

TEST(EnvironmentProxy, valueOfAnotherFormIsRefusedAndNotRepeated) {
  for (const char* value : {"proxy:port", "http://", "http://user:secret@", "http://us%4:secret@proxy",
                            "http://us%zzer:secret@proxy", "http://us%00er:secret@proxy", "proxy:0"}) {
    const std::string error = choose("http://host/", {{"http_proxy", value}}).error;
    EXPECT_TRUE(error.starts_with("http_proxy: not of the form ")) << value << ": " << error;
    EXPECT_EQ(error.find("secret"), std::string::npos);
  }
}

TEST(EnvironmentProxy, badVariableThatDoesNotApplyIsNoError) {
  EXPECT_EQ(hostFor("http://host/", {{"http_proxy", "proxy"}, {"all_proxy", "socks5://x"}}), "proxy");
  EXPECT_EQ(hostFor("http://host/", {{"http_proxy", "socks5://x"}, {"no_proxy", "host"}}), "");
}

TEST(EnvironmentProxy, exceptionsAreDirect) {
  struct Case {
    std::string exceptions;
    std::string url;
    bool direct;
  };
  for (const Case& each : std::vector<Case>{
           {"*", "http://anything/", true},
           {"host", "http://host/", true},
           {"host", "http://HOST.:8080/x", true},
           {"HOST.", "http://user:pw@host?x", true},
           {"example.com", "http://www.example.com/", true},
           {".example.com", "http://www.example.com/", true},
           {".example.com", "http://example.com/", true},
           {"example.com", "http://notexample.com/", false},
           {"www.example.com", "http://example.com/", false},
           {"a, b\tc,,d", "http://c/", true},
           {"a, b\tc,,d", "http://d/", true},
           {"a,b", "http://ab/", false},
           {"host,*", "http://other/", false},
           {"127.0.0.1", "http://127.0.0.1:81/", true},
           {"127.0.0.1", "http://127.0.0.10/", false},
           {"0.0.1", "http://127.0.0.1/", false},
           {"10.0.0.0/8", "http://10.200.3.4/", true},
           {"10.0.0.0/8", "http://11.0.0.1/", false},
           {"192.168.4.0/23", "http://192.168.5.9/", true},
           {"192.168.4.0/23", "http://192.168.6.9/", false},
           {"0.0.0.0/0", "http://1.2.3.4/", true},
           {"10.0.0.0/33", "http://10.0.0.0/", false},
           {"10.0.0.0/x", "http://10.0.0.0/", false},
           {"10.0.0.0/", "http://10.0.0.0/", false},
           {"::1", "http://[::1]:80/", true},
           {"[0:0::1]", "http://[::1]/", true},
           {"fe80::/10", "http://[fe90::1]/", true},
           {"fe80::/10", "http://[ff80::1]/", false},
           {"10.0.0.0/8", "http://[::1]/", false},
           {"localhost", "http://127.0.0.1/", false},
       }) {
    EXPECT_EQ(hostFor(each.url, {{"http_proxy", "proxy"}, {"no_proxy", each.exceptions}}), each.direct ? "" : "proxy")
        << each.exceptions << " and " << each.url;
  }
}

TEST(EnvironmentProxy, exceptionsInCapitalsCountWhenTheOthersAreNotSet) {
  EXPECT_EQ(hostFor("http://host/", {{"http_proxy", "proxy"}, {"NO_PROXY", "host"}}), "");
  EXPECT_EQ(hostFor("http://host/", {{"http_proxy", "proxy"}, {"NO_PROXY", "host"}, {"no_proxy", "other"}}), "proxy");
}
