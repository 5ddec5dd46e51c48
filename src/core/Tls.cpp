/*
 * Builds and caches OpenSSL server contexts and creates the self-signed PEM file of the internal
 * mode. tlsServerContext settles the path, looks it up in a table and, on a miss, configures a
 * context, loads certificate and key from that one file and only then stores it. The internal path
 * has its own mutex and is copied out before the table's mutex is taken. It must be set before a
 * context is requested with an empty name.
 */
#include "core/Tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/UniqueFd.h"

namespace vz {

namespace {

std::mutex contextsMutex;  // guards the context table; never held with internalMutex
std::mutex internalMutex;
String& internalFile = *new String;  // never destroyed: handshakes may outlast main

// These deleters let unique_ptr own OpenSSL objects, so an exception at a later step frees what
// was already made.
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

String openSslError() {
  // Takes the oldest queued error and clears the rest, so a later failure does not report a stale
  // one. With nothing queued the result is empty and can be appended as it is.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return String();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return String::seed + ": " + text;
}

String hostName() {
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

String certificatePem(const String& commonName) {
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, FreeCertificate> certificate(X509_new());
  if (!key || !certificate) throw Exception("cannot create TLS key" + openSslError());

  // Versions count from zero, so 2 means X.509 version 3.
  X509_set_version(certificate.get(), 2);
  BIGNUM* serial = BN_new();
  // A random serial tells apart certificates made repeatedly for the same name. Its value is
  // copied into the certificate, so the number can be freed at once.
  bool serialSet = serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                   BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
  BN_free(serial);
  constexpr long kTenYears = 10L * 365 * 24 * 3600;
  // X.509 limits a common name to 64 characters.
  std::string cn = commonName.str().substr(0, 64);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // The chain stops at the first failure and its order matters: the subject is filled before it is
  // copied as issuer, and signing comes last because the signature covers the other fields.
  bool ok = serialSet && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kTenYears) &&
            X509_set_pubkey(certificate.get(), key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(certificate.get(), name) == 1 &&
            X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) throw Exception("cannot create TLS certificate" + openSslError());

  std::unique_ptr<BIO, FreeBio> out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
    throw Exception("cannot encode TLS certificate" + openSslError());
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  // data points into memory owned by the BIO, so the String must copy it before out is destroyed.
  return String(data, static_cast<size_t>(size));
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, and the loop resumes after them. Zero counts as
    // failure, since retrying it could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void loadInto(SSL_CTX* context, const String& path) {
  if (SSL_CTX_use_certificate_chain_file(context, path.bytes()) != 1) {
    throw Exception("cannot load TLS certificate from " + path + openSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(context, path.bytes(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    throw Exception("cannot load TLS private key from " + path + openSslError());
  }
}

}  // namespace

void setInternalCertificateFile(const String& path) {
  std::lock_guard lock(internalMutex);
  internalFile = path;
}

String getInternalCertificateFile() {
  std::lock_guard lock(internalMutex);
  return internalFile;
}

bool ensureSelfSignedCertificate(const String& path, const String& commonName) {
  struct stat st;
  // lstat also sees a symbolic link whose target is missing, so such a link is left alone.
  if (::lstat(path.bytes(), &st) == 0) return false;

  String cn = commonName.isEmpty() ? hostName() : commonName;
  String pem = certificatePem(cn);

  // Written next to the target and linked into place, so a reader never sees half a file and a
  // file created meanwhile by someone else is kept, not overwritten.
  std::string temporary = path.str() + ".XXXXXX";
  // mkstemp writes the chosen name into temporary, which link and unlink use later. It shares the
  // target's directory because a hard link cannot cross file systems.
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd) throw Exception("cannot create " + path + ": " + strerror(errno));
  // The data is synced before the link, so the final name does not appear ahead of its contents.
  bool written =
      ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), pem.str()) && ::fsync(fd.get()) == 0;
  fd.reset();
  int linkError = 0;
  // errno is saved here because the unlink that follows may overwrite it.
  if (written && ::link(temporary.c_str(), path.bytes()) != 0) linkError = errno;
  ::unlink(temporary.c_str());
  if (!written) throw Exception("cannot write " + path);
  // Someone created the file between lstat and link; theirs stands, as if it had been found at the
  // start.
  if (linkError == EEXIST) return false;
  if (linkError != 0) throw Exception("cannot create " + path + ": " + strerror(linkError));

  log(kLogAlways, "created a self-signed TLS certificate and key for " + cn + " in " + path);
  return true;
}

SSL_CTX* tlsServerContext(const String& certificateFile) {
  String path = certificateFile;
  if (path.isEmpty()) {
    path = getInternalCertificateFile();
    if (path.isEmpty()) throw Exception("no file set for the internal TLS certificate");
  }

  std::lock_guard lock(contextsMutex);
  // Contexts serve detached connection threads until the process ends, so they are never freed.
  static auto* contexts = new std::map<std::string, SSL_CTX*>();
  auto found = contexts->find(path.str());
  // The file is not read again on a hit, so a replaced certificate is not picked up by a running
  // process.
  if (found != contexts->end()) return found->second;

  // Only the internal mode creates its file; a configured one that is missing fails in loadInto.
  if (certificateFile.isEmpty()) ensureSelfSignedCertificate(path);

  OPENSSL_init_ssl(0, nullptr);
  std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_server_method()));
  if (!context) throw Exception("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
  // A peer that closes the connection without a close_notify has simply ended its input.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // If loading throws, unique_ptr frees the context and the table stays unchanged.
  loadInto(context.get(), path);

  SSL_CTX* shared = context.release();
  contexts->emplace(path.str(), shared);
  return shared;
}

}  // namespace vz
