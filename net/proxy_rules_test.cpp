#include "net/proxy_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace tsl {
namespace {

url_parts parts_of(const std::string& url) {
  url_parts parts;
  EXPECT_TRUE(split_url(url, parts)) << url;
  return parts;
}

std::string proxy_of(const std::string& text, long default_port = 80) {
  proxy_choice choice;
  return split_proxy(text, default_port, choice) ? choice.proxy : "(none)";
}

TEST(ProxyRules, ManualSettingTakesTheSchemesEntryOrTheCommonOne) {
  const std::string per_scheme = "http=web.corp:8080; https=tls.corp:8443;ftp=f.corp:21";
  EXPECT_EQ(manual_proxy_for(per_scheme, "http"), "web.corp:8080");
  EXPECT_EQ(manual_proxy_for(per_scheme, "https"), "tls.corp:8443");
  EXPECT_EQ(manual_proxy_for("http=web.corp:8080", "https"), "");
  EXPECT_EQ(manual_proxy_for("all.corp:3128", "https"), "all.corp:3128");
  EXPECT_EQ(manual_proxy_for("", "http"), "");
  // WinHTTP's port for a proxy without one is 80; libcurl's would be 1080.
  EXPECT_EQ(proxy_of("Web.Corp"), "http://web.corp:80");
  EXPECT_EQ(proxy_of("web.corp:8080"), "http://web.corp:8080");
  // Named "ftp.", a proxy is still an HTTP proxy.
  EXPECT_EQ(proxy_of("ftp.corp:21"), "http://ftp.corp:21");
}

TEST(ProxyRules, BypassListOfWindows) {
  const std::string list = "<local>; *.inside.corp;10.1.*;Exact.Host ;other.host:8080;<-loopback>";
  EXPECT_TRUE(bypassed(list, parts_of("http://intranet/x")));
  EXPECT_TRUE(bypassed(list, parts_of("https://a.b.inside.corp/x")));
  EXPECT_FALSE(bypassed(list, parts_of("http://inside.corp/x")));
  EXPECT_FALSE(bypassed(list, parts_of("http://outside.corp/x")));
  EXPECT_TRUE(bypassed(list, parts_of("http://10.1.2.3/x")));
  EXPECT_FALSE(bypassed(list, parts_of("http://10.10.2.3/x")));
  EXPECT_TRUE(bypassed(list, parts_of("http://exact.host/x")));
  EXPECT_FALSE(bypassed(list, parts_of("http://exact.host.example/x")));
  EXPECT_TRUE(bypassed(list, parts_of("http://other.host:8080/x")));
  EXPECT_FALSE(bypassed(list, parts_of("http://other.host/x")));
  EXPECT_FALSE(bypassed("", parts_of("http://intranet/x")));
}

TEST(ProxyRules, EnvironmentVariables) {
  std::map<std::string, std::string> variables;
  auto read = [&](const char* name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
  proxy_choice choice;
  EXPECT_FALSE(proxy_from_environment(parts_of("http://a.example/x"), read, choice));

  variables = {{"HTTPS_PROXY", "http://reach:w%40rd%3A1@Proxy.Example"},
               {"http_proxy", "plain.example:3128"},
               {"HTTP_PROXY", "upper.example:3128"},
               {"NO_PROXY", "skip.example, .dot.example"}};
  ASSERT_TRUE(proxy_from_environment(parts_of("https://a.example/x"), read, choice));
  // libcurl's port for a proxy without one; the decoded credentials apart.
  EXPECT_EQ(choice.proxy, "http://proxy.example:1080");
  EXPECT_EQ(choice.username, "reach");
  EXPECT_EQ(choice.password, "w@rd:1");
  EXPECT_EQ(choice.source, "environment HTTPS_PROXY");
  EXPECT_EQ(choice.no_proxy, "skip.example, .dot.example");

  ASSERT_TRUE(proxy_from_environment(parts_of("http://a.example/x"), read, choice));
  EXPECT_EQ(choice.proxy, "http://plain.example:3128");
  EXPECT_EQ(choice.username, "");

  for (const char* url : {"http://skip.example/", "http://deep.skip.example/",
                          "http://a.dot.example/", "http://dot.example/"}) {
    ASSERT_TRUE(proxy_from_environment(parts_of(url), read, choice)) << url;
    EXPECT_EQ(choice.proxy, "") << url;
    EXPECT_EQ(choice.source, "environment no_proxy");
  }
  ASSERT_TRUE(proxy_from_environment(parts_of("http://noskip.example/"), read, choice));
  EXPECT_EQ(choice.proxy, "http://plain.example:3128");

  variables = {{"all_proxy", "socks5h://s.example:1081"}, {"no_proxy", "*"}};
  ASSERT_TRUE(proxy_from_environment(parts_of("http://a.example/x"), read, choice));
  EXPECT_EQ(choice.proxy, "");
  variables.erase("no_proxy");
  ASSERT_TRUE(proxy_from_environment(parts_of("https://a.example/x"), read, choice));
  EXPECT_EQ(choice.proxy, "socks5h://s.example:1081");
}

}  // namespace
}  // namespace tsl
