#include "platform/http/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "common/unique_fd.h"

namespace http {
namespace {

constexpr std::string_view kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr std::string_view kDirectories[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/system/etc/security/cacerts",
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using X509NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;
using DecodeContextPtr = std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)>;

// A file by device and inode: the hashed names in a certificate directory are symbolic links to
// files that sit there under their own names too, and /etc/ssl/certs holds the bundle itself.
using FileId = std::pair<dev_t, ino_t>;

// Reads `path` when it is a regular file not read before. O_NONBLOCK keeps a FIFO from
// blocking the open; fstat on the open file answers for what is actually read.
bool ReadNewRegularFile(const std::string& path, std::set<FileId>& read_before, std::string& contents) {
  const common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!read_before.emplace(info.st_dev, info.st_ino).second) return false;
  contents.clear();
  char buffer[16 * 1024];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) {
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return n == 0;
}

// O_NONBLOCK, as above: a FIFO must not block the open, which would wait for a writer for ever.
bool IsReadable(std::string_view path) {
  const common::UniqueFd fd(open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  return fd.get() >= 0 && fstat(fd.get(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The bytes of a PEM block's base64 text, line breaks and padding allowed.
std::optional<std::string> DecodeBase64(std::string_view text) {
  DecodeContextPtr context(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
  if (!context || text.size() > INT_MAX) return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  int length = 0;
  int tail = 0;
  EVP_DecodeInit(context.get());
  if (EVP_DecodeUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(context.get(), out + length, &tail) != 1) {
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(tail));
  return bytes;
}

struct DerElement {
  unsigned char tag;
  std::string_view whole;  // header and contents
  std::string_view contents;
};

// Takes the first element off `der`. Single-byte tags are all a certificate has up to its
// subject; an indefinite length is not DER.
std::optional<DerElement> TakeDerElement(std::string_view& der) {
  if (der.size() < 2) return std::nullopt;
  const auto byte = [&der](std::size_t i) { return static_cast<unsigned char>(der[i]); };
  const unsigned char tag = byte(0);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = byte(1);
  if ((length & 0x80) != 0) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || der.size() < header + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = length << 8 | byte(header + i);
    header += octets;
  }
  if (length > der.size() - header) return std::nullopt;
  const DerElement element{tag, der.substr(0, header + length), der.substr(header, length)};
  der.remove_prefix(header + length);
  return element;
}

// The encoded subject Name of a DER certificate, found without parsing the certificate:
// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }.
std::optional<std::string_view> SubjectOf(std::string_view der) {
  constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kVersion = 0xa0;
  const auto certificate = TakeDerElement(der);
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  std::string_view rest = certificate->contents;
  const auto tbs = TakeDerElement(rest);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  std::string_view fields = tbs->contents;
  auto field = TakeDerElement(fields);
  if (field && field->tag == kVersion) field = TakeDerElement(fields);
  // serialNumber, signature, issuer, validity: skipped; then the subject.
  for (const unsigned char tag : {kInteger, kSequence, kSequence, kSequence}) {
    if (!field || field->tag != tag) return std::nullopt;
    field = TakeDerElement(fields);
  }
  if (!field || field->tag != kSequence) return std::nullopt;
  return field->whole;
}

// One certificate of the sources, kept as found: parsing every certificate up front costs more
// than OpenSSL's whole bundle load, and a verification needs only a few of them.
struct Candidate {
  enum class State { kWaiting, kInStore, kUnusable };
  std::string der;
  X509NamePtr subject;
  State state = State::kWaiting;
};

// What the store's lookup answers from. The directories are read the first time the bundle
// cannot answer, so a verification that asks only for names the bundle answers never reads
// them: on a Debian system they hold the bundle's certificates again, each under two names.
struct LazySources {
  std::vector<std::string> directories;
  bool directories_read = false;
  std::deque<Candidate> candidates;                // a deque: `known_der` views into it
  std::unordered_set<std::string_view> known_der;  // a certificate is kept once
  std::set<FileId> files_read;
};

// Parsing may fail on what is not a certificate; the failure is ours to drop, not an error for
// whoever reads OpenSSL's error queue next (the TLS handshake that is verifying).
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

X509NamePtr ParseName(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509NamePtr(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())), &X509_NAME_free);
}

// Adds the certificate of each PEM "CERTIFICATE" block of `pem` not seen before. A block that
// does not decode, or whose subject cannot be found, is skipped.
void AddCandidates(LazySources& sources, std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const ErrorQueueMark mark;
  for (std::size_t begin; (begin = pem.find(kBegin)) != std::string_view::npos;) {
    pem.remove_prefix(begin + kBegin.size());
    const std::size_t end = pem.find(kEnd);
    if (end == std::string_view::npos) return;
    std::optional<std::string> der = DecodeBase64(pem.substr(0, end));
    pem.remove_prefix(end + kEnd.size());
    if (!der || sources.known_der.contains(*der)) continue;
    const std::optional<std::string_view> subject_der = SubjectOf(*der);
    if (!subject_der) continue;
    X509NamePtr subject = ParseName(*subject_der);
    if (!subject) continue;
    Candidate& added = sources.candidates.emplace_back(Candidate{std::move(*der), std::move(subject)});
    sources.known_der.insert(added.der);
  }
}

void AddFileCandidates(LazySources& sources, const std::string& path) {
  std::string contents;
  if (ReadNewRegularFile(path, sources.files_read, contents)) AddCandidates(sources, contents);
}

// Parses the certificate in full and gives it to the store, the first time only.
bool Offer(X509_STORE* store, Candidate& candidate) {
  if (candidate.state == Candidate::State::kWaiting) {
    const ErrorQueueMark mark;
    const auto* p = reinterpret_cast<const unsigned char*>(candidate.der.data());
    const X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(candidate.der.size())), &X509_free);
    candidate.state =
        cert && X509_STORE_add_cert(store, cert.get()) == 1 ? Candidate::State::kInStore : Candidate::State::kUnusable;
  }
  return candidate.state == Candidate::State::kInStore;
}

// Gives the store every candidate named `name`, compared as OpenSSL compares names (in their
// canonical form, so that equal names in different encodings match). OpenSSL asks a lookup only
// for names its store holds nothing of, so all of them must go in at once. True when the store
// now holds one.
bool OfferSubject(LazySources& sources, X509_STORE* store, const X509_NAME* name) {
  bool offered = false;
  for (Candidate& candidate : sources.candidates) {
    if (X509_NAME_cmp(candidate.subject.get(), name) == 0 && Offer(store, candidate)) {
      offered = true;
    }
  }
  return offered;
}

// Indexes every regular file of the directories, once; false when they were read before. A name
// the bundle answered already is never asked for again, so the directories' certificates of
// such names go into the store now.
bool ReadDirectories(LazySources& sources, X509_STORE* store) {
  if (sources.directories_read) return false;
  sources.directories_read = true;
  const std::size_t from_bundle = sources.candidates.size();
  for (const std::string& directory : sources.directories) {
    if (directory.empty()) continue;
    const std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir) continue;
    while (const dirent* entry = readdir(dir.get())) {
      AddFileCandidates(sources, directory + "/" + entry->d_name);
    }
  }
  for (std::size_t i = from_bundle; i < sources.candidates.size(); ++i) {
    for (std::size_t j = 0; j < from_bundle; ++j) {
      const Candidate& answered = sources.candidates[j];
      if (answered.state == Candidate::State::kInStore &&
          X509_NAME_cmp(answered.subject.get(), sources.candidates[i].subject.get()) == 0) {
        Offer(store, sources.candidates[i]);
        break;
      }
    }
  }
  return true;
}

// OpenSSL takes a reference of its own to what a lookup returns, which stays owned by the store
// (as with OpenSSL's directory lookup): hand back the store's certificate without ours.
int ReturnStoredCertificate(X509_STORE* store, const X509_NAME* name, X509_OBJECT* result) {
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(result, cert) != 1) return 0;
  X509_free(cert);  // the reference X509_OBJECT_set1_X509 took; the store keeps its own
  return 1;
}

// The lookup, called by OpenSSL with the store unlocked (adding to the store from here is what
// OpenSSL's own directory lookup does).
int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* result) {
  if (type != X509_LU_X509) return 0;
  auto* sources = static_cast<LazySources*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (sources == nullptr || store == nullptr) return 0;
  bool found = OfferSubject(*sources, store, name);
  if (!found && ReadDirectories(*sources, store)) found = OfferSubject(*sources, store, name);
  return found ? ReturnStoredCertificate(store, name, result) : 0;
}

void FreeLookup(X509_LOOKUP* lookup) { delete static_cast<LazySources*>(X509_LOOKUP_get_method_data(lookup)); }

// Shared by every store; never freed, as a store refers to it for as long as the store lives.
X509_LOOKUP_METHOD* LazyLookupMethod() {
  static X509_LOOKUP_METHOD* const kMethod = [] {
    X509_LOOKUP_METHOD* created = X509_LOOKUP_meth_new("lazy bundle and directories");
    if (created != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(created, &GetBySubject);
      X509_LOOKUP_meth_set_free(created, &FreeLookup);
    }
    return created;
  }();
  return kMethod;
}

// The issuer search of a verification. When the bundle answered for the issuer's name with
// certificates that did not issue `cert`, a directory may still hold one of that name that did:
// read the directories (which adds their certificates of the names answered) and search again.
int GetIssuer(X509** issuer, X509_STORE_CTX* context, X509* cert) {
  const int found = X509_STORE_CTX_get1_issuer(issuer, context, cert);
  if (found != 0) return found;
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, LazyLookupMethod());  // finds ours
  auto* sources = lookup != nullptr ? static_cast<LazySources*>(X509_LOOKUP_get_method_data(lookup)) : nullptr;
  if (sources == nullptr) return 0;
  if (!ReadDirectories(*sources, store)) return 0;
  return X509_STORE_CTX_get1_issuer(issuer, context, cert);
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
    for (std::string_view directory : common::Split(cert_dir_env, ':')) {
      sources.directories.emplace_back(directory);
    }
  } else {
    sources.directories.assign(directories.begin(), directories.end());
  }
  return sources;
}

TrustSources SystemTrustSources() {
  return ChooseTrustSources(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), kBundles, kDirectories);
}

X509StorePtr BuildTrustStore(const TrustSources& sources) {
  X509StorePtr store(X509_STORE_new(), &X509_STORE_free);
  X509_LOOKUP_METHOD* method = LazyLookupMethod();
  if (!store || method == nullptr) return X509StorePtr(nullptr, &X509_STORE_free);
  auto lazy = std::make_unique<LazySources>();
  lazy->directories = sources.directories;
  if (!sources.bundle.empty()) AddFileCandidates(*lazy, sources.bundle);

  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, lazy.get()) != 1) {
    return X509StorePtr(nullptr, &X509_STORE_free);
  }
  static_cast<void>(lazy.release());  // owned by the lookup now, freed with the store
  X509_STORE_set_get_issuer(store.get(), &GetIssuer);
  return store;
}

X509_STORE* SharedTrustStore() {
  static X509StorePtr store = BuildTrustStore(SystemTrustSources());
  return store.get();
}

}  // namespace http
