// The test authority: P-256 keys, a self-signed root and leaves with SANs.
#include "support/tls/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tolvenmark::test::tls {
namespace {

// Builds a small certificate hierarchy with OpenSSL: the constructor makes and self-signs the
// root, and issue() returns a new key and leaf signed by it as PEM text. Both go through new_cert
// and add_ext and sign last, because the signature covers the names and extensions. The root's PEM
// text is kept in memory, and cert_file() puts it on disk at the first request.
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are computed from the subject's and issuer's certificates,
  // which the context supplies.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext)
    throw std::runtime_error("bad certificate extension " + value);
  // OpenSSL stores a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCa::TestCa(std::string common_name) : keys_(new Keys) {
  keys_->key = EVP_EC_gen("P-256");
  if (keys_->key == nullptr)
    throw std::runtime_error("cannot make the CA key");
  keys_->cert = new_cert(keys_->key, common_name, 1);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaves' authority key identifier is taken from this one, so the root must carry it before
  // issue() runs.
  add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  X509_sign(keys_->cert, keys_->key, EVP_sha256());
  cert_pem_ = to_pem(keys_->cert);
}

TestCa::~TestCa() {
  if (!cert_file_.empty())
    std::remove(cert_file_.c_str());
  X509_free(keys_->cert);
  EVP_PKEY_free(keys_->key);
  delete keys_;
}

ServerIdentity TestCa::issue(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr)
    throw std::runtime_error("cannot make a server key");
  // The root has serial 1 and leaves count up from 2; the atomic counter keeps serials distinct
  // under concurrent calls.
  X509* cert = new_cert(key, dns_names.empty() ? "localhost" : dns_names.front(), next_serial_++);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string san;
  for (const auto& n : dns_names)
    san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ip_addresses)
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty())
    add_ext(cert, keys_->cert, NID_subject_alt_name, san);
  X509_sign(cert, keys_->key, EVP_sha256());
  ServerIdentity out{to_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const std::string& TestCa::cert_file() const {
  if (cert_file_.empty()) {
    // A writable array, because mkstemp replaces the X's in place.
    char path[] = "/tmp/tolvenmark-test-ca-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
      throw std::runtime_error("cannot create the CA file");
    if (::write(fd, cert_pem_.data(), cert_pem_.size()) != static_cast<ssize_t>(cert_pem_.size()))
      throw std::runtime_error("cannot write the CA file");
    ::close(fd);
    cert_file_ = path;
  }
  return cert_file_;
}

}  // namespace tolvenmark::test::tls
