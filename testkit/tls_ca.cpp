/*
 * Makes a short-lived test CA and a server certificate signed by it, leaves them as PEM files in a
 * folder, and steers the client's connections to a local port. The constructor picks the folder,
 * then either accepts the files already there through reuse() or writes a new set through make().
 * Routing goes through the test seams and hands them the path of the CA file, so the first routed
 * test also creates the CA.
 */
#include "testkit/tls_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "base/cfree.hpp"
#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"

namespace testkit {
namespace {

using qv_base::CFree;
using Key = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, CFree<X509_free>>;
using Bio = std::unique_ptr<BIO, CFree<BIO_free_all>>;

// Ends the process, so the helpers need no error returns. abort() runs no destructors, so a
// temporary folder stays behind.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "testkit tls: %s failed\n", what);
  std::abort();
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) die("key generation");
  return key;
}

// The context carries both certificates because "hash" is computed from the subject's key and
// "keyid" is copied from the issuer. The key, and the issuer's own key identifier, must therefore
// be set before this runs. X509_add_ext stores a copy, hence the free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate; a null issuer makes it name itself as issuer. Callers add the
// extensions first and sign last, since the signature covers them.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) die("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial below 2^127, so it fits 16 DER bytes with no leading zero byte: a first byte
  // of 0xF3 becomes 0x73.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

std::string pem_of_cert(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The memory still belongs to the BIO, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string pem_of_key(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// Under a temporary name, then renamed into place: a stand-in killed while writing
// leaves the old file or none, never half of one.
void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered bytes out so that the check below also sees a late write error, such as a
    // full disk.
    out.flush();
    if (!out) die("writing a PEM file");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) die("renaming a PEM file");
}

std::string& kept_dir() {
  static std::string dir;
  return dir;
}

// A file that can't be opened reads as empty text, which reuse() then fails to parse.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

}  // namespace

// Works only before the first shared() call, because the constructor reads the folder once.
void TlsCa::keep_in(std::string dir) { kept_dir() = std::move(dir); }

const TlsCa& TlsCa::shared() {
  static const TlsCa ca;
  return ca;
}

TlsCa::TlsCa() {
  if (!kept_dir().empty()) {
    kept_ = true;
    dir_ = kept_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    // Owner-only, since the server's private key is stored here. This also catches a folder that
    // could not be created, as the error code above is not checked.
    if (::chmod(dir_.c_str(), 0700) != 0) die("making the CA folder");
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-ca-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl then holds the real folder name.
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    dir_ = tmpl;
  }
  ca_cert_path_ = dir_ + "/ca.pem";
  server_cert_path_ = dir_ + "/server.pem";
  server_key_path_ = dir_ + "/server-key.pem";
  if (!kept_ || !reuse()) make();
}

bool TlsCa::reuse() {
  const std::string ca_pem = read_file(ca_cert_path_);
  const std::string server_pem = read_file(server_cert_path_);
  const std::string key_pem = read_file(server_key_path_);
  Bio ca_bio(BIO_new_mem_buf(ca_pem.data(), int(ca_pem.size())));
  Bio server_bio(BIO_new_mem_buf(server_pem.data(), int(server_pem.size())));
  Bio key_bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  Cert ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
  Cert server(PEM_read_bio_X509(server_bio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!ca || !server || !key) return false;
  // Signed by this CA, for this key, and good for at least another day.
  Key ca_public(X509_get_pubkey(ca.get()));
  // Checks the signature only; the dates are checked separately below.
  if (!ca_public || X509_verify(server.get(), ca_public.get()) != 1) return false;
  if (X509_check_private_key(server.get(), key.get()) != 1) return false;
  time_t day = time(nullptr) + 24 * 3600;
  for (X509* c : {ca.get(), server.get()}) {
    // Zero means the time could not be compared, and counts as expired. With seven days of
    // validity, a set made six and a half days ago has half a day left and is replaced.
    if (X509_cmp_time(X509_get0_notAfter(c), &day) <= 0) return false;
  }
  ca_cert_pem_ = ca_pem;
  return true;
}

// The CA's private key is never written out, so a kept set can't be extended: renewal replaces the
// CA and the server pair together.
void TlsCa::make() {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Quorvel Test CA", nullptr);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) die("signing the CA");

  const std::string domain(qv_engine::policy::SERVICE_DOMAIN);
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), domain.c_str(), ca.get());
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  // The wildcard covers one label, as in the relay hosts "r1.<domain>"; the bare domain and the
  // loopback address need entries of their own.
  const std::string san = "DNS:" + domain + ",DNS:*." + domain + ",DNS:localhost,IP:127.0.0.1";
  add_ext(server.get(), ca.get(), NID_subject_alt_name, san.c_str());
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) die("signing the server");

  ca_cert_pem_ = pem_of_cert(ca.get());
  // The CA last: a start that finds it whole checks the rest against it.
  write_file(server_key_path_, pem_of_key(server_key.get()));
  // If the process dies before this write, the new key no longer matches the old certificate, and
  // reuse() rejects the mix.
  write_file(server_cert_path_, pem_of_cert(server.get()));
  write_file(ca_cert_path_, ca_cert_pem_);
}

TlsCa::~TlsCa() {
  if (kept_) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void route_to_loopback(uint16_t port, const std::string& host) {
#ifdef QV_TEST_SEAMS
  namespace seams = qv_base::seams;
  seams::set_route(std::string(qv_engine::policy::SERVICE_DOMAIN), 443, {"127.0.0.1", port});
  if (!host.empty()) seams::set_route(host, 443, {"127.0.0.1", port});
  seams::set_extra_trust_anchor(TlsCa::shared().ca_cert_path());
#else
  (void)port;
  (void)host;
#endif
}

}  // namespace testkit
