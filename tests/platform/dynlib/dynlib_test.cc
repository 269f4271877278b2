#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/embedded.h"

#define CURL_DISABLE_TYPECHECK 1
#include <archive.h>
#include <dlfcn.h>
#include <errno.h>
#include <hivex.h>
#include <curl/curl.h>
#include <simdjson.h>

#include "platform/dynlib/simdjson/soname.h"  // generated

#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "tests/support/files.h"

namespace {

using ::testing::HasSubstr;

TEST(Library, MissingLibraryIsAnErrorNamingThePackage) {
  dynlib::Library lib("libkr-absent.so.7", "kr-absent7");
  errors::Error err = lib.Load();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot load libkr-absent.so.7 (install the package kr-absent7): "));
  EXPECT_EQ(lib.Load().Message(), err.Message());  // opened once, same answer
  EXPECT_EQ(lib.Symbol("anything"), nullptr);
  EXPECT_EXIT(lib.Need("anything"), ::testing::ExitedWithCode(127),
              "cannot load libkr-absent.so.7 \\(install the package kr-absent7\\)");
}

TEST(Library, MissingSymbolEndsTheProcessNamingThePackage) {
  dynlib::Library lib("libcurl.so.4", "libcurl4");
  ASSERT_FALSE(lib.Load());
  EXPECT_NE(lib.Symbol("curl_version"), nullptr);
  EXPECT_EQ(lib.Symbol("curl_no_such_function"), nullptr);
  EXPECT_EXIT(lib.Need("curl_no_such_function"), ::testing::ExitedWithCode(127),
              "libcurl.so.4 has no function curl_no_such_function \\(the package libcurl4 is too old\\)");
}

// A forwarded call may be the one that opens the library; the caller still sees
// the errno the real function left (hivex says "no such child" with errno 0).
TEST(Library, LookUpLeavesErrnoAlone) {
  dynlib::Library lib("libhivex.so.0", "libhivex0");
  errno = EDOM;
  ASSERT_NE(lib.Need("hivex_root"), nullptr);
  EXPECT_EQ(errno, EDOM);
  errno = 0;
  ASSERT_NE(lib.Need("hivex_close"), nullptr);
  EXPECT_EQ(errno, 0);
}

TEST(HivexForwarders, ErrnoOfTheRealFunctionReachesTheCaller) {
  errno = 0;
  EXPECT_EQ(hivex_open("/nonexistent-kr-dir/BCD", 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Each class of option argument reaches libcurl intact: a long, a string, a
// curl_off_t and a blob are all checked by libcurl, which rejects a garbled one.
TEST(CurlForwarders, OptionsOfEveryArgumentClass) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSLVERSION, 999999L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "file:///dev/null"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{-1}), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  std::string pem = "not a certificate";
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
  curl_slist* list = curl_slist_append(nullptr, "X-A: 1");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "file:///dev/null");
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
}

TEST(ArchiveForwarders, ErrorTextIsFormattedInFull) {
  struct archive* a = archive_read_new();
  ASSERT_NE(a, nullptr);
  std::string longText(3000, 'x');
  archive_set_error(a, 5, "%s and %d", longText.c_str(), 42);
  EXPECT_EQ(std::string(archive_error_string(a)), longText + " and 42");
  archive_read_free(a);
}

}  // namespace

// The plug-in carries a copy of simdjson's error texts (read in place by the
// inline error_message()); it must be the opened library's table, entry by entry.
TEST(SimdjsonForwarders, ErrorTextsAreTheLibrarysAndParsingGoesThroughTheLibrary) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(std::string_view(R"({"a": [1, 2.5, "x"]})"));
  auto doc = parser.iterate(json);
  double v = 0;
  ASSERT_EQ(doc["a"].at(1).get_double().get(v), simdjson::SUCCESS);
  EXPECT_EQ(v, 2.5);

  void* lib = dlopen(KR_SIMDJSON_SONAME, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the first parse opens the library";
  auto* theirs = static_cast<const simdjson::internal::error_code_info*>(
      dlsym(lib, "_ZN8simdjson8internal11error_codesE"));
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(theirs, simdjson::internal::error_codes) << "the copy is the plug-in's own";
  for (int i = 0; i < simdjson::NUM_ERROR_CODES; ++i) {
    EXPECT_EQ(int(theirs[i].code), i);
    EXPECT_STREQ(simdjson::error_message(simdjson::error_code(i)), theirs[i].message) << "code " << i;
  }
  dlclose(lib);
}

// A module carried as bytes is opened from a sealed in-memory copy; bytes that
// are no shared object give an error naming the module, not a crash.
TEST(EmbeddedModule, OpensFromMemoryAndReportsABadImage) {
  const std::string image = testsupport::ReadFile("/usr/lib/x86_64-linux-gnu/libyaml-0.so.2");
  ASSERT_FALSE(image.empty()) << "libyaml's shared object serves as the module";
  dynlib::EmbeddedModule good("kr-test-module", image);
  ASSERT_TRUE(good.Load().ok()) << good.Load().Message();
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(good.Symbol("yaml_get_version_string"));
  ASSERT_NE(version, nullptr);
  EXPECT_THAT(version(), ::testing::StartsWith("0."));
  EXPECT_EQ(good.Symbol("kr_no_such_function"), nullptr);

  std::string junk = "\x7f" "ELF but not really a shared object";
  dynlib::EmbeddedModule bad("kr-test-junk", junk);
  errors::Error err = bad.Load();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("kr-test-junk: "));
  EXPECT_EQ(bad.Symbol("anything"), nullptr);
}

// The forwarders' look-up: a missing module or function ends the process the
// way the loader does, naming the module; a found one leaves errno alone.
TEST(EmbeddedModule, NeedEndsTheProcessOnAMissingModuleOrFunction) {
  const std::string image = testsupport::ReadFile("/usr/lib/x86_64-linux-gnu/libyaml-0.so.2");
  ASSERT_FALSE(image.empty());
  dynlib::EmbeddedModule good("kr-test-module", image);
  errno = EDOM;
  EXPECT_NE(good.Need("yaml_get_version_string"), nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EXIT(good.Need("kr_no_such_function"), ::testing::ExitedWithCode(127),
              "kr-test-module has no function kr_no_such_function");

  std::string junk = "\x7f" "ELF but not really a shared object";
  dynlib::EmbeddedModule bad("kr-test-junk", junk);
  EXPECT_EXIT(bad.Need("anything"), ::testing::ExitedWithCode(127), "kr-test-junk: ");
}
