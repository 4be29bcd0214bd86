#include "platform/http/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace http {
namespace {

constexpr std::string_view kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                            // OpenSUSE
    "/etc/pki/tls/cacert.pem",                           // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                 // Alpine
};
constexpr std::string_view kDirectories[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/system/etc/security/cacerts",
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool ReadFile(const std::string& path, std::string& contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  contents.clear();
  char buffer[16 * 1024];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) contents.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return n == 0;
}

bool IsReadable(std::string_view path) {
  const int fd = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  const bool readable = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  close(fd);
  return readable;
}

std::vector<std::string> SplitColons(std::string_view list) {
  std::vector<std::string> parts;
  while (true) {
    const auto colon = list.find(':');
    parts.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    list.remove_prefix(colon + 1);
  }
}

// Adds each PEM "CERTIFICATE" block of `pem` to `store`, once per distinct block: the bundle
// and the directory usually hold the same certificates, and parsing is the expensive part.
void AddCertificates(std::string_view pem, X509_STORE* store,
                     std::unordered_set<std::string>& seen) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (std::size_t begin; (begin = pem.find(kBegin)) != std::string_view::npos;) {
    const std::size_t end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) return;
    const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
    pem.remove_prefix(end + kEnd.size());
    if (!seen.emplace(block).second) continue;

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (cert) X509_STORE_add_cert(store, cert.get());
  }
}

}  // namespace

TrustSources ChooseTrustSources(const char* cert_file_env, const char* cert_dir_env,
                                std::span<const std::string_view> bundles,
                                std::span<const std::string_view> directories) {
  TrustSources sources;
  if (cert_file_env != nullptr && *cert_file_env != '\0') {
    if (IsReadable(cert_file_env)) sources.bundle = cert_file_env;
  } else {
    for (std::string_view candidate : bundles) {
      if (IsReadable(candidate)) {
        sources.bundle = candidate;
        break;
      }
    }
  }
  if (cert_dir_env != nullptr && *cert_dir_env != '\0') {
    sources.directories = SplitColons(cert_dir_env);
  } else {
    sources.directories.assign(directories.begin(), directories.end());
  }
  return sources;
}

TrustSources SystemTrustSources() {
  return ChooseTrustSources(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), kBundles,
                            kDirectories);
}

X509StorePtr BuildTrustStore(const TrustSources& sources) {
  X509StorePtr store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return store;
  std::unordered_set<std::string> seen_blocks;
  std::string contents;
  if (!sources.bundle.empty() && ReadFile(sources.bundle, contents)) {
    AddCertificates(contents, store.get(), seen_blocks);
  }
  // Hashed names are symbolic links to the same files: read each file once.
  std::set<std::pair<dev_t, ino_t>> seen_files;
  for (const std::string& directory : sources.directories) {
    if (directory.empty()) continue;
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir) continue;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string path = directory + "/" + entry->d_name;
      struct stat info;
      if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (!seen_files.emplace(info.st_dev, info.st_ino).second) continue;
      if (ReadFile(path, contents)) AddCertificates(contents, store.get(), seen_blocks);
    }
  }
  return store;
}

X509_STORE* SharedTrustStore() {
  static X509StorePtr store = BuildTrustStore(SystemTrustSources());
  return store.get();
}

}  // namespace http
