// What loading the system trust store costs: our builder over the usual sources, against
// OpenSSL loading the distribution's bundle alone, and against loading every file of the
// certificate directory one by one. Run with SSL_CERT_FILE and SSL_CERT_DIR unset to measure
// what a user's first request pays.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/http/trust_store.h"

namespace {

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDirectory = "/etc/ssl/certs";

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

double CertificateCount(X509_STORE* store) {
  return static_cast<double>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

void BuildTrustStoreSystem(benchmark::State& state) {
  double certificates = 0;
  for (auto _ : state) {
    http::X509StorePtr store = http::BuildTrustStore(http::SystemTrustSources());
    certificates = CertificateCount(store.get());
    benchmark::DoNotOptimize(store.get());
  }
  state.counters["certs"] = certificates;
}

void OpenSslLoadBundle(benchmark::State& state) {
  double certificates = 0;
  for (auto _ : state) {
    StorePtr store(X509_STORE_new(), &X509_STORE_free);
    if (X509_STORE_load_file(store.get(), kBundle) != 1) state.SkipWithError("bundle not loaded");
    certificates = CertificateCount(store.get());
    benchmark::DoNotOptimize(store.get());
  }
  state.counters["certs"] = certificates;
}

// The bundle plus the hashed directory as OpenSSL's CApath: the directory is only consulted,
// lazily, when a chain needs an issuer, so this is the bundle's cost plus a lookup set-up.
void OpenSslLoadBundleAndHashedDirectory(benchmark::State& state) {
  double certificates = 0;
  for (auto _ : state) {
    StorePtr store(X509_STORE_new(), &X509_STORE_free);
    if (X509_STORE_load_file(store.get(), kBundle) != 1 || X509_STORE_load_path(store.get(), kDirectory) != 1) {
      state.SkipWithError("store not loaded");
    }
    certificates = CertificateCount(store.get());
    benchmark::DoNotOptimize(store.get());
  }
  state.counters["certs"] = certificates;
}

// Every regular file of the directory (symbolic links followed) loaded with OpenSSL, the
// hashed names and the certificates they point to alike, duplicates rejected by the store.
void NaiveEveryFileInDirectory(benchmark::State& state) {
  double certificates = 0;
  for (auto _ : state) {
    StorePtr store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<DIR, DirCloser> dir(opendir(kDirectory));
    if (!dir) {
      state.SkipWithError("no certificate directory");
      break;
    }
    while (const dirent* entry = readdir(dir.get())) {
      const std::string path = std::string(kDirectory) + "/" + entry->d_name;
      struct stat info;
      if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      X509_STORE_load_file(store.get(), path.c_str());
    }
    ERR_clear_error();
    certificates = CertificateCount(store.get());
    benchmark::DoNotOptimize(store.get());
  }
  state.counters["certs"] = certificates;
}

BENCHMARK(BuildTrustStoreSystem)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslLoadBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslLoadBundleAndHashedDirectory)->Unit(benchmark::kMillisecond);
BENCHMARK(NaiveEveryFileInDirectory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
