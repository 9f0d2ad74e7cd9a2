// zelk-testserver --scenario FILE [--port N] [--port-file F] [--journal F]
//                 [--tls off|offered|required] [--tls-cert F]
// Serves the scenario on 127.0.0.1 until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "test_server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zelk-testserver --scenario FILE [--port N] [--port-file F] "
               "[--journal F] [--tls off|offered|required] [--tls-cert F]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path, port_file, journal, tls, tls_cert;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--scenario") scenario_path = argv[++i];
    else if (a == "--port") port = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--port-file") port_file = argv[++i];
    else if (a == "--journal") journal = argv[++i];
    else if (a == "--tls") tls = argv[++i];
    else if (a == "--tls-cert") tls_cert = argv[++i];
    else return usage();
  }
  if (scenario_path.empty() || port < 0 || port > 65535) return usage();

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    zts::Scenario sc = zts::Scenario::FromJsonFile(scenario_path);
    if (!tls.empty()) sc.tls = zts::ParseTls(tls);
    zts::Server server(std::move(sc));
    if (!journal.empty()) server.SetJournalFile(journal);
    if (!tls_cert.empty()) {
      // The certificate made at start, for clients that verify the server against a CA file.
      std::ofstream out(tls_cert, std::ios::binary);
      out << server.CertificatePem();
      if (!out) throw std::runtime_error("cannot write " + tls_cert);
    }
    uint16_t bound = server.Start(uint16_t(port));
    if (!port_file.empty()) {
      // Written whole under a temporary name, so a reader never sees a partial number.
      std::string tmp = port_file + ".tmp";
      {
        std::ofstream out(tmp);
        out << bound << "\n";
      }
      std::rename(tmp.c_str(), port_file.c_str());
    }
    std::fprintf(stderr, "zelk-testserver: listening on 127.0.0.1:%u\n", unsigned(bound));
    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelk-testserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
