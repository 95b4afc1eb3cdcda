// The daemon object: the running set (PHP upstream, tunnel client, change watcher), started and
// stopped as a whole, and what the run loop, the dashboard and the tray share of it.
//
// The object is shared by the run loop, the tunnel and watcher tasks and the dashboard's request
// threads: the running set is guarded by its own lock, held through the whole of startTunnel; the
// configuration record lives in a config::Store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "tunnel/tunnel.hpp"
#include "update/update.hpp"
#include "util/context.hpp"

namespace wendlo::php {
class Runtime;
}

namespace wendlo::app {

class LazyPHP;

class daemon {
 public:
  explicit daemon(config::Store& cfg) : cfg(cfg) {}
  ~daemon() { stopTunnel(); }

  std::shared_ptr<tunnel::Client> client();
  // The running PHP servers; none until PHP was first needed.
  std::shared_ptr<php::Runtime> phpRuntime();
  // While PHP is enabled and found but no server runs: why ("ready — starts when a script is
  // requested", ...); otherwise empty.
  std::string phpNote();
  // Why the running set serves without the PHP it was asked for (empty when it has it, or was
  // not asked): the text of the log line that said so.
  std::string phpProblem();
  // Starts the running set under `parent` from the configuration as it is now; a set already
  // running stays as it is.
  void startTunnel(const Context& parent);
  // Stops the running set and waits for its tasks.
  void stopTunnel();

  config::Store& cfg;
  // The recent visitor requests; kept across restarts of the running set.
  const std::shared_ptr<tunnel::RequestLog> requests = std::make_shared<tunnel::RequestLog>();
  // The updater; set once by the run loop before the dashboard starts, then only read.
  std::shared_ptr<update::State> upd;

 private:
  std::mutex mu_;
  std::shared_ptr<tunnel::Client> tc_;
  std::shared_ptr<LazyPHP> php_;
  std::string phpErr_;  // why PHP was not found, for phpProblem
  std::function<void()> cancel_;
  std::vector<std::jthread> tasks_;  // the tunnel task and the watcher task
};

}  // namespace wendlo::app
