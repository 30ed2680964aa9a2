#pragma once
// testkit TLS: a throw-away certificate authority for the local stand-ins. At first use
// it makes, with OpenSSL, a CA and one server certificate signed by it, valid for the
// service's domain, every direct subdomain ("*.<domain>"), "localhost" and 127.0.0.1,
// and writes them as PEM files into a fresh temporary folder that is removed at exit.
// Servers load the server files; clients trust ca_cert_path() (through the test seam of
// the extra trust anchor). Thread-safe; the files never change once written.
//
// A process that stands in for the service across restarts (qv-local-stack) names a
// folder of its own with keep_in() before the first use: the files found there are used
// again while they are whole and valid for another day, so programs that trust the CA
// reconnect to restarted stand-ins; otherwise new ones are made there and kept.

#include <cstdint>
#include <string>

namespace testkit {

class TlsCa {
 public:
  // The process-wide CA, made on first call. Aborts when OpenSSL or the file system
  // fails: no test can run without it.
  static const TlsCa& shared();
  // The folder the shared CA is read from and kept in; call before shared(). Made 0700.
  static void keep_in(std::string dir);

  const std::string& dir() const { return dir_; }
  const std::string& ca_cert_path() const { return ca_cert_path_; }
  const std::string& server_cert_path() const { return server_cert_path_; }  // leaf only
  const std::string& server_key_path() const { return server_key_path_; }
  const std::string& ca_cert_pem() const { return ca_cert_pem_; }

  ~TlsCa();
  TlsCa(const TlsCa&) = delete;
  TlsCa& operator=(const TlsCa&) = delete;

 private:
  TlsCa();
  bool reuse();  // the kept folder's files, when whole and valid for another day
  void make();

  bool kept_ = false;

  std::string dir_;
  std::string ca_cert_path_;
  std::string server_cert_path_;
  std::string server_key_path_;
  std::string ca_cert_pem_;
};

// Points the test seams at a stand-in: dials to the service's domain (and to host, when
// given) on port 443 go to 127.0.0.1:port, and the test CA is trusted. Only in builds
// with test seams; elsewhere it does nothing.
void route_to_loopback(uint16_t port, const std::string& host = {});

}  // namespace testkit
