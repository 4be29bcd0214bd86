// The certificates that servers are checked against, read from the system's usual places:
// one bundle file, plus every file in the certificate directories. Built once per process, and
// parsed only as far as verifications need.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct TrustSources {
  std::string bundle;                    // empty when no bundle could be read
  std::vector<std::string> directories;  // every file in each is read
};

// SSL_CERT_FILE when non-empty, else the first readable of `bundles`; the colon-separated
// SSL_CERT_DIR when non-empty, else `directories`.
TrustSources ChooseTrustSources(const char* cert_file_env, const char* cert_dir_env,
                                std::span<const std::string_view> bundles,
                                std::span<const std::string_view> directories);

// The same choice over this process's environment and the usual Linux locations.
TrustSources SystemTrustSources();

using X509StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// A store that trusts every certificate found in the sources. Files that hold no certificate (a
// keystore in another format, a text file) are skipped, and so are subdirectories.
//
// It loads lazily: the bundle is read and indexed by subject now, and a certificate is parsed and
// added to the store only when a verification asks for its subject (so the store's objects are
// those asked for so far, none at first). The directories are read
// the first time the bundle cannot answer: a name none of its certificates bears, or a
// certificate none of those found issued. A chain that ends at a bundle certificate without
// asking for other names never reads them; note that OpenSSL asks for the leaf's issuer among the
// trusted first, so a server's intermediate that the bundle lacks does lead to reading them.
// Loading lazily is what the first request pays for trust: bench/trust_store_bench measures
// 2.1 ms of CPU for this builder over Debian 12's sources against 18 ms for OpenSSL loading the
// 144-certificate bundle alone (X509_STORE_load_file), and 69 ms for every file of
// /etc/ssl/certs (medians of 5 runs).
//
// A store built here is for one thread at a time: its lookup fills it without locking.
X509StorePtr BuildTrustStore(const TrustSources& sources);

// The store of SystemTrustSources(), built on first use and kept for the life of the process.
X509_STORE* SharedTrustStore();

}  // namespace http
