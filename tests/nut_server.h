// A real UPS server as a peer of the tests: upsd with its dummy-ups driver from
// Debian's nut-server package, run from a test directory (never as a service).
#ifndef TERNOX_TESTS_NUT_SERVER_H_
#define TERNOX_TESTS_NUT_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "tests/test_support.h"

class NutServer {
 public:
  // Whether the package's programs are installed here.
  static bool Available();

  // Serves the UPS "ups" with status `status` on 127.0.0.1 at a free port; the
  // account `user` with `password` may log in as a secondary.
  // With `tls`, upsd offers STARTTLS with a certificate for 127.0.0.1 of its own,
  // kept in a certificate database in the test directory.
  explicit NutServer(const std::string& status = "OL", const std::string& user = "mon",
                     const std::string& password = "secret", bool tls = false);
  // With TLS: upsd's certificate as a PEM file.
  std::string CertificateFile() const { return dir_.File("upsd.pem"); }
  uint16_t port() const { return port_; }
  std::string PortSetting() const { return "ups@127.0.0.1:" + std::to_string(port_); }

  // Rewrites the driver's status file; returns once the server serves `status`.
  bool SetStatus(const std::string& status);
  // Stops or starts the network server (the driver runs on), on the same port.
  void StopServer();
  bool StartServer();
  // The number of sessions logged in to the UPS; -1 when the server did not say.
  int Logins();

 private:
  std::string Ask(const std::string& request);
  bool WaitForStatus(const std::string& status);

  ScopedTempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> driver_;
  std::unique_ptr<ChildProcess> server_;
};

#endif  // TERNOX_TESTS_NUT_SERVER_H_
