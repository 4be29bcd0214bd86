/*
 * Tests how the sources of trusted certificates are chosen, and that a store built from them
 * verifies the right chains. The first fixture gives each test an empty temporary directory. The
 * second fills it with certificates made by the openssl command, which must be installed, and
 * arranges them as one bundle and one directory with damaged and odd entries among them. The tests
 * then verify server certificates through OpenSSL and compare the error codes. One test also
 * watches the directory through inotify, to show that it is read only when the bundle is not
 * enough.
 */
#include "platform/http/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Gives each test its own root_, so files of one test cannot affect another.
class TrustStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/trust-store-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent directories too, so a name such as "certs/sub/inner.pem" works on its
  // own. The stream is a temporary that closes at the end of its statement, so the contents are on
  // disk when the path is returned.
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
  // In order: a path that does not exist, a directory, and two readable files. The first two must
  // be passed over, and the third file shows that the search stops at the first usable one. The
  // views point into the strings above, which have to outlive them.
  const std::string_view bundles[] = {first, dir_as_bundle, second, third};
  const std::string_view dirs[] = {"/default/one", "/default/two"};

  struct Case {
    const char* file_env;
    const char* dir_env;
    std::string bundle;
    std::vector<std::string> directories;
  };
  // The two variables act independently, and an empty value counts as unset. A file variable
  // replaces the whole list of bundles, even when that leaves no bundle; a directory variable
  // replaces the default directories and is split at colons.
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

// Reads through stream buffer iterators, which skip no white space, so the line breaks of the PEM
// text are kept.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Certificates made by openssl at test time, filed as <id>.key and <id>.pem in `dir`.
class Pki {
 public:
  explicit Pki(fs::path dir) : dir_(std::move(dir)) {}

  // Makes a self-signed CA, with a new key or with the key of `key_of`. A failure is returned,
  // not recorded, so that the caller's ASSERT stops the test before anything uses the files.
  testing::AssertionResult Root(const std::string& id, const std::string& subject, const std::string& key_of) {
    // The key is copied under the new id before openssl runs, since the command below reads it
    // from there. Two CAs then share one key under different subjects.
    if (!key_of.empty()) fs::copy_file(Key(key_of), Key(id));
    // Both variants end in the option that takes the key file, so the path can be appended either
    // way: -keyout writes a new key there, -key reads the copied one. -nodes leaves the key
    // unencrypted, so no passphrase is asked for.
    const std::string key = key_of.empty() ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " : "-key ";
    return Run("openssl req -x509 " + key + Key(id) + " -days 2 -subj '/CN=" + subject + "' -out " + Pem(id));
  }

  // Makes a certificate issued by `issuer`: a CA when `ca`, else a server's.
  testing::AssertionResult Issue(const std::string& id, const std::string& subject, const std::string& issuer,
                                 bool ca) {
    // Works in two steps, a request with a new key and then its signing by the issuer. The
    // issuer's .pem and .key must exist already, so callers make issuers first.
    auto requested = Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes " +
                         std::string("-subj '/CN=") + subject + "' -keyout " + Key(id) + " -out " + Path(id, "csr"));
    if (!requested) return requested;
    // OpenSSL accepts a certificate as an issuer in a chain according to this extension, so
    // intermediates need CA:TRUE.
    std::ofstream(Path(id, "ext")) << (ca ? "basicConstraints=critical,CA:TRUE\n" : "basicConstraints=CA:FALSE\n");
    // The serial number is raised before use, so certificates issued through one Pki get 1, 2, 3
    // and so on, and no two from the same issuer share one.
    return Run("openssl x509 -req -in " + Path(id, "csr") + " -CA " + Pem(issuer) + " -CAkey " + Key(issuer) +
               " -set_serial " + std::to_string(++serial_) + " -days 2 -extfile " + Path(id, "ext") + " -out " +
               Pem(id));
  }

  // The certificate `id` as PEM text.
  std::string Text(const std::string& id) const { return ReadText(Pem(id)); }

 private:
  std::string Path(const std::string& id, const std::string& type) const { return (dir_ / (id + "." + type)).string(); }
  std::string Key(const std::string& id) const { return Path(id, "key"); }
  std::string Pem(const std::string& id) const { return Path(id, "pem"); }
  static testing::AssertionResult Run(const std::string& command) {
    // The command's error output is discarded; on failure the command line itself goes into the
    // message, so that it can be run by hand.
    if (system((command + " 2>/dev/null").c_str()) == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "failed: " << command;
  }

  fs::path dir_;
  int serial_ = 0;
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns the first certificate in the text, or null when there is none that parses. The BIO reads
// from the string's memory without copying it, which is fine because it is gone before the
// function returns.
X509Ptr ParsePem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// X509_V_OK, or why `leaf` (sent with `intermediate` when given) does not verify.
int Verify(X509_STORE* store, const std::string& leaf, const std::string& intermediate = "") {
  const X509Ptr cert = ParsePem(leaf);
  EXPECT_TRUE(cert);
  struct ChainFree {
    // Frees the stack but not the certificates in it. The pushed certificate stays owned by
    // `sent`; freeing the elements as well would free it twice.
    void operator()(STACK_OF(X509) * chain) const { sk_X509_free(chain); }
  };
  const std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
  const X509Ptr sent = intermediate.empty() ? X509Ptr(nullptr, &X509_free) : ParsePem(intermediate);
  if (sent) sk_X509_push(chain.get(), sent.get());
  // Declared last and so destroyed first: the context refers to the certificate and the chain,
  // which it does not own.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  EXPECT_EQ(X509_STORE_CTX_init(context.get(), store, cert.get(), chain.get()), 1);
  // The return value is not needed, as the context keeps the reason, which is X509_V_OK after
  // success.
  X509_verify_cert(context.get());
  return X509_STORE_CTX_get_error(context.get());
}

// The certificate of `pem` with its signature's BIT STRING tag changed: the subject can still
// be found, but OpenSSL cannot parse the certificate.
std::string WithUnparsableSignature(const std::string& pem) {
  const X509Ptr cert = ParsePem(pem);
  // Starts as null so that i2d_X509 allocates the buffer itself; it has to be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  // ecdsa-with-SHA256, last seen as the signature's algorithm just before the signature.
  const std::string algorithm("\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02\x03", 11);
  // The same algorithm is also named earlier, inside the signed part, so the search runs from the
  // end. The pattern is 10 bytes of identifier and then 0x03, the BIT STRING tag.
  const std::size_t at = bytes.rfind(algorithm);
  EXPECT_NE(at, std::string::npos);
  // Changes the last byte of the match, the tag, from BIT STRING to OCTET STRING. No length
  // changes, so everything before the signature still reads as before.
  bytes[at + algorithm.size() - 1] = '\x04';
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating zero. For 400
  // bytes that is 134 * 4 + 1 = 537, and 400 / 3 * 4 + 5 gives the same 537.
  std::string base64(bytes.size() / 3 * 4 + 5, '\0');
  // The returned length leaves out the terminating zero, so the resize cuts it off along with any
  // spare room.
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), reinterpret_cast<const unsigned char*>(bytes.data()), length)));
  return "-----BEGIN CERTIFICATE-----\n" + base64 + "\n-----END CERTIFICATE-----\n";
}

// One bundle and one certificate directory, holding between them each kind of file and of
// certificate that a system's trust store may hold.
class TrustStoreVerifyTest : public TrustStoreTest {
 protected:
  void SetUp() override {
    // Has to come first, because it creates root_, under which everything below is placed.
    TrustStoreTest::SetUp();
    fs::create_directories(root_ / "pki");
    Pki pki(root_ / "pki");
    struct RootCa {
      const char* id;
      const char* subject;
      const char* key_of;
    };
    // The order matters for "lower-ca", which copies the key of "mixed-ca" and so must follow it.
    // Only "mixed-ca" is put in the store, so a leaf issued by "lower-ca" verifies only if names
    // are matched without regard to case. The twins share a subject but have different keys.
    const RootCa roots[] = {
        {"bundle-ca", "Bundle CA", ""},
        {"dir-ca", "Directory CA", ""},
        {"broken-ca", "Broken CA", ""},
        {"unknown-ca", "Unknown CA", ""},
        {"sub-ca", "Subdirectory CA", ""},
        {"mixed-ca", "Mixed Case CA", ""},
        {"lower-ca", "mixed case ca", "mixed-ca"},  // the same CA, named in lower case
        {"twin-1", "Twin CA", ""},
        {"twin-2", "Twin CA", ""},
    };
    for (const RootCa& r : roots) ASSERT_TRUE(pki.Root(r.id, r.subject, r.key_of));
    struct Issued {
      const char* id;
      const char* subject;
      const char* issuer;
      bool ca;
    };
    // The intermediates come first because later rows are signed with their keys.
    const Issued issued[] = {
        {"inter-1", "Stored Intermediate", "dir-ca", true},
        {"inter-2", "Sent Intermediate", "bundle-ca", true},
        {"leaf-bundle", "bundle.test", "bundle-ca", false},
        {"leaf-dir", "dir.test", "dir-ca", false},
        {"leaf-unknown", "unknown.test", "unknown-ca", false},
        {"leaf-broken", "broken.test", "broken-ca", false},
        {"leaf-sub", "sub.test", "sub-ca", false},
        {"leaf-lower", "lower.test", "lower-ca", false},
        {"leaf-twin", "twin.test", "twin-2", false},
        {"leaf-inter-1", "inter1.test", "inter-1", false},
        {"leaf-inter-2", "inter2.test", "inter-2", false},
    };
    for (const Issued& i : issued) ASSERT_TRUE(pki.Issue(i.id, i.subject, i.issuer, i.ca));

    const std::string bundle_ca = pki.Text("bundle-ca");
    const std::string dir_ca = pki.Text("dir-ca");
    const std::string broken_ca = pki.Text("broken-ca");
    const std::string sub_ca = pki.Text("sub-ca");
    const std::string mixed_ca = pki.Text("mixed-ca");
    const std::string twin_in_bundle = pki.Text("twin-1");
    const std::string twin_in_dir = pki.Text("twin-2");
    const std::string stored_intermediate = pki.Text("inter-1");
    sent_intermediate_ = pki.Text("inter-2");
    leaf_of_bundle_ca_ = pki.Text("leaf-bundle");
    leaf_of_dir_ca_ = pki.Text("leaf-dir");
    leaf_of_unknown_ca_ = pki.Text("leaf-unknown");
    leaf_of_broken_ca_ = pki.Text("leaf-broken");
    leaf_of_sub_ca_ = pki.Text("leaf-sub");
    leaf_of_lower_ca_ = pki.Text("leaf-lower");
    leaf_of_twin_ = pki.Text("leaf-twin");
    leaf_of_stored_intermediate_ = pki.Text("leaf-inter-1");
    leaf_of_sent_intermediate_ = pki.Text("leaf-inter-2");

    // The broken CA three times over: a character that is not base64, a line missing, and a
    // certificate that OpenSSL cannot parse; the certificates after them must still count.
    std::string bad_character = broken_ca;
    // The BEGIN line and its line break take 28 characters, so index 40 falls within the first
    // line of base64.
    bad_character[40] = '!';
    std::string missing_line = broken_ca;
    // Removes the second line of base64: the search from 40 finds the end of the first line, and
    // 65 is 64 characters and their line break. What remains is still valid base64, but the
    // certificate is too short.
    missing_line.erase(missing_line.find('\n', 40) + 1, 65);
    // The damaged blocks stand before the good ones, so a reader that gave up at the first bad
    // block would lose the bundle's CAs. The unfinished block at the end has no END line. The
    // intermediate is here while its CA is only in the directory, so that chain needs both
    // sources.
    sources_.bundle = Touch("bundle.crt", "Some text first\n" + bad_character + missing_line +
                                              WithUnparsableSignature(broken_ca) + bundle_ca + stored_intermediate +
                                              mixed_ca + twin_in_bundle + "-----BEGIN CERTIFICATE-----\nMIIB");

    certs_ = root_ / "certs";
    Touch("certs/any-name.txt", dir_ca);  // not a hashed name: read all the same
    Touch("certs/twin.pem", twin_in_dir);
    // The same CA is also in the bundle; meeting it twice must do no harm.
    Touch("certs/duplicate.pem", bundle_ca);
    // A binary file that contains a BEGIN marker but no certificate. The explicit length of 40
    // keeps the zero bytes, at which a plain C string would end.
    Touch("certs/keystore", std::string("\xfe\xed\xfe\xed\0\0binary-----BEGIN CERTIFICATE-----\0", 40));
    Touch("certs/sub/inner.pem", sub_ca);  // subdirectories are not read
    // A link with a name in the hashed style, leading to a file that is also read under its own
    // name.
    fs::create_symlink(certs_ / "any-name.txt", certs_ / "abcd1234.0");
    ASSERT_EQ(mkfifo((certs_ / "fifo").c_str(), 0600), 0);  // opening it must not block
    // The second directory does not exist, and the certificates of the first must count
    // regardless.
    sources_.directories = {certs_.string(), "/nonexistent"};
  }

  http::TrustSources sources_;
  fs::path certs_;
  std::string sent_intermediate_;
  std::string leaf_of_bundle_ca_, leaf_of_dir_ca_, leaf_of_unknown_ca_, leaf_of_broken_ca_, leaf_of_sub_ca_,
      leaf_of_lower_ca_, leaf_of_twin_, leaf_of_stored_intermediate_, leaf_of_sent_intermediate_;
};

TEST_F(TrustStoreVerifyTest, TrustsEveryCertificateOfTheBundleAndTheDirectories) {
  struct Case {
    const char* what;
    const std::string& leaf;
    std::string intermediate;
    int expected;
  };
  // The twin in the bundle has the right name but the wrong key, so finding a certificate by name
  // is not enough to stop the search: the one in the directory must be found as well. The three
  // failures have the same code, since in each the issuer is simply not found.
  const Case cases[] = {
      {"CA in the bundle, after malformed blocks", leaf_of_bundle_ca_, "", X509_V_OK},
      {"CA in a directory, under a plain file name", leaf_of_dir_ca_, "", X509_V_OK},
      {"intermediate in the bundle, its CA in a directory", leaf_of_stored_intermediate_, "", X509_V_OK},
      {"intermediate sent along, its CA in the bundle", leaf_of_sent_intermediate_, sent_intermediate_, X509_V_OK},
      // Names compare as OpenSSL compares them, letter case aside.
      {"issuer named in other letter case", leaf_of_lower_ca_, "", X509_V_OK},
      {"CA in a directory named as another CA of the bundle", leaf_of_twin_, "", X509_V_OK},
      {"CA nowhere", leaf_of_unknown_ca_, "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"CA only malformed in the bundle", leaf_of_broken_ca_, "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"CA only in a subdirectory", leaf_of_sub_ca_, "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    // A store of its own for each: what one verification loaded must not help the next.
    const http::X509StorePtr store = http::BuildTrustStore(sources_);
    ASSERT_TRUE(store);
    EXPECT_EQ(Verify(store.get(), c.leaf, c.intermediate), c.expected) << c.what;
    // Asked again, the store answers from what it loaded the first time.
    EXPECT_EQ(Verify(store.get(), c.leaf, c.intermediate), c.expected) << c.what << ", again";
  }
}

TEST_F(TrustStoreVerifyTest, ReadsTheDirectoriesOnlyWhenTheBundleCannotAnswer) {
  // Non-blocking, so that a read with no event pending fails at once instead of hanging the test.
  const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  // Uses unique_ptr only as a scope guard: the deleter closes the descriptor, also when an ASSERT
  // returns early, and deletes nothing.
  const std::unique_ptr<const int, void (*)(const int*)> closer(&events, [](const int* fd) { close(*fd); });
  // The watch starts after SetUp has written the files, so those opens are not counted, and before
  // the store is built, so that a directory read during building would be noticed too.
  ASSERT_GE(inotify_add_watch(events, certs_.c_str(), IN_OPEN | IN_ACCESS), 0);
  char buffer[4096];

  const http::X509StorePtr store = http::BuildTrustStore(sources_);
  ASSERT_TRUE(store);
  EXPECT_EQ(Verify(store.get(), leaf_of_bundle_ca_), X509_V_OK);
  EXPECT_LT(read(events, buffer, sizeof buffer), 0) << "the directory was read";

  // The same store, now asked for an issuer that the bundle lacks, has to go to the directory.
  EXPECT_EQ(Verify(store.get(), leaf_of_dir_ca_), X509_V_OK);
  EXPECT_GT(read(events, buffer, sizeof buffer), 0) << "the directory was not read";
}

}  // namespace
