#include "net/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/system_proxy_test_util.h"

namespace tsl {
namespace {

TEST(SystemProxy, LogNamesNoCredentials) {
  proxy_choice choice;
  choice.proxy = "http://reach:word-1@proxy.example:3128";
  choice.source = "PAC http://pac.example/proxy.pac";
  choice.username = "reach";
  choice.password = "word-1";
  EXPECT_EQ(proxy_for_log(choice),
            "http://proxy.example:3128 (PAC http://pac.example/proxy.pac, stored credentials)");
  choice = proxy_choice();
  choice.source = "none";
  EXPECT_EQ(proxy_for_log(choice), "direct (none)");
}

}  // namespace

namespace test {

bool test_proxy_from_environment(test_proxy& proxy) {
  const char* address = std::getenv("TSL_TEST_PROXY");
  const char* user = std::getenv("TSL_TEST_PROXY_USER");
  const char* password = std::getenv("TSL_TEST_PROXY_PASSWORD");
  if (!address || !*address || !user || !password) return false;
  proxy = {address, user, password};
  return true;
}

namespace {
size_t append(char* bytes, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(bytes, size * count);
  return size * count;
}
}  // namespace

long fetch_through_system_proxy(const std::string& url, std::string& body) {
  curl_interface global_init;
  body.clear();
  CURL* easy = curl_easy_init();
  if (!easy) return -1;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  apply_proxy(easy, proxy_for_url(url));
  long status = -1;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return status;
}

}  // namespace test
}  // namespace tsl
