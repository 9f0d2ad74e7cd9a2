// zelk-testserver --scenario FILE [--port N] [--port-file F] [--journal F]
//                 [--tls off|offered|required] [--tls-cert F]
// Serves the scenario on 127.0.0.1 until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "browser.h"
#include "test_server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zelk-testserver --scenario FILE [--port N] [--port-file F] "
               "[--journal F] [--tls off|offered|required] [--tls-cert F]\n"
               "       [--instance NAME --browser-port-file F]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path, port_file, journal, tls, tls_cert, instance, browser_port_file;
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
    else if (a == "--instance") instance = argv[++i];
    else if (a == "--browser-port-file") browser_port_file = argv[++i];
    else return usage();
  }
  if (scenario_path.empty() || port < 0 || port > 65535) return usage();
  if (instance.empty() != browser_port_file.empty()) return usage();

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
    // Written whole under a temporary name, so a reader never sees a partial number.
    auto write_port = [](const std::string& path, uint16_t n) {
      std::string tmp = path + ".tmp";
      {
        std::ofstream out(tmp);
        out << n << "\n";
      }
      std::rename(tmp.c_str(), path.c_str());
    };
    // The SQL Server Browser's answer for one instance name, on a UDP port of its own.
    std::unique_ptr<zts::Browser> browser;
    if (!instance.empty()) {
      browser = std::make_unique<zts::Browser>(std::vector<zts::BrowserInstance>{{instance, bound}});
      const uint16_t udp = browser->Start(0);
      write_port(browser_port_file, udp);
      std::fprintf(stderr, "zelk-testserver: instance %s named by the browser on UDP 127.0.0.1:%u\n",
                   instance.c_str(), unsigned(udp));
    }
    if (!port_file.empty()) write_port(port_file, bound);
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
