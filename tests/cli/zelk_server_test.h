// A test that runs zelk against its own test server: the login "sa" with the test's password,
// the connection options that reach the server, and the environment that carries the password.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run_zelk.h"
#include "test_server.h"

namespace cli_test {

class ZelkServerTest : public ::testing::Test {
 protected:
  static constexpr char kPassword[] = "Zelk#test-1";

  // Starts the server on a free loopback port with the scenario, "sa" added to its logins.
  void Serve(zts::Scenario sc) {
    sc.logins.push_back({"sa", kPassword});
    server_ = std::make_unique<zts::Server>(std::move(sc));
    port_ = server_->Start(0);
  }
  std::string Where() const { return "127.0.0.1," + std::to_string(port_); }
  std::vector<std::string> Conn(std::vector<std::string> args) const {
    args.insert(args.end(), {"-S", Where(), "-U", "sa"});
    return args;
  }
  virtual RunOptions Env(std::vector<std::string> more = {}) const {
    RunOptions o;
    o.env = {std::string("ZELK_PASSWORD=") + kPassword};
    o.env.insert(o.env.end(), more.begin(), more.end());
    return o;
  }

  std::unique_ptr<zts::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace cli_test
