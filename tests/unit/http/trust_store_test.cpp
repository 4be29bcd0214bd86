#include "platform/http/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TrustStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trust-store-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Touch(const std::string& name, const std::string& contents = "x") {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << contents;
    return path.string();
  }

  fs::path root_;
};

TEST_F(TrustStoreTest, ChoosesTheBundleAndDirectories) {
  const std::string first = (root_ / "missing.crt").string();
  const std::string second = Touch("b/second.crt");
  const std::string third = Touch("c/third.crt");
  const std::string dir_as_bundle = (root_ / "b").string();
  const std::string_view bundles[] = {first, dir_as_bundle, second, third};
  const std::string_view dirs[] = {"/default/one", "/default/two"};

  struct Case {
    const char* file_env;
    const char* dir_env;
    std::string bundle;
    std::vector<std::string> directories;
  };
  const Case cases[] = {
      {nullptr, nullptr, second, {"/default/one", "/default/two"}},
      {"", "", second, {"/default/one", "/default/two"}},
      {third.c_str(), nullptr, third, {"/default/one", "/default/two"}},
      // An unreadable SSL_CERT_FILE is not replaced by a default bundle.
      {first.c_str(), nullptr, "", {"/default/one", "/default/two"}},
      {nullptr, "/x:/y", second, {"/x", "/y"}},
  };
  for (const auto& c : cases) {
    const auto sources = http::ChooseTrustSources(c.file_env, c.dir_env, bundles, dirs);
    EXPECT_EQ(sources.bundle, c.bundle);
    EXPECT_EQ(sources.directories, c.directories);
  }
}

// Two real certificates made by openssl at test time.
std::string MakeCertificate(const fs::path& dir, const std::string& name) {
  const std::string key = (dir / (name + ".key")).string();
  const std::string pem = (dir / (name + ".pem")).string();
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                              name + " -keyout " + key + " -out " + pem + " 2>/dev/null";
  EXPECT_EQ(system(command.c_str()), 0);
  std::ifstream in(pem);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t CountCertificates(X509_STORE* store) {
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

TEST_F(TrustStoreTest, LoadsEveryDistinctCertificateOfBundleAndDirectories) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  const std::string a = MakeCertificate(work, "CA-A");
  const std::string b = MakeCertificate(work, "CA-B");
  const std::string c = MakeCertificate(work, "CA-C");

  const std::string bundle = Touch("bundle.crt", a + b);
  Touch("certs/any-name.txt", c);                 // not a hashed name: still read
  Touch("certs/duplicate.pem", a);                // already in the bundle
  Touch("certs/keystore", std::string("\xfe\xed\xfe\xed binary", 12));  // skipped
  Touch("certs/sub/inner.pem", MakeCertificate(work, "CA-D"));         // subdirectories are not read
  fs::create_symlink(root_ / "certs/any-name.txt", root_ / "certs/abcd1234.0");

  const auto store = http::BuildTrustStore({bundle, {(root_ / "certs").string(), "/nonexistent"}});
  ASSERT_TRUE(store);
  EXPECT_EQ(CountCertificates(store.get()), 3u);
}

}  // namespace
