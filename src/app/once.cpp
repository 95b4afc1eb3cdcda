/*
 * Performs one heartbeat and one project registration from a single configuration snapshot, then
 * prints one summary line.
 */
#include "app/once.hpp"

#include "app/pair.hpp"
#include "tunnel/tunnel.hpp"
#include "util/log.hpp"

namespace wendlo::app {

void runOnce(const Context& ctx, config::Store& store, bool paired, std::FILE* out) {
  if (!paired) {
    std::fputs("wendlod: not paired — run `wendlod pair` or use the dashboard wizard first\n", out);
    std::fflush(out);
    return;
  }
  // One limit covers both calls: a heartbeat that takes 12 s leaves 18 s for the registration.
  auto cycle = ctx.scopedTimeout(std::chrono::seconds(30));
  config::Config cfg = store.get();
  tunnel::Options o;
  o.Server = cfg.Server;
  o.DeviceToken = cfg.DeviceToken;
  o.ProjectSlug = cfg.project.Slug;
  o.RootPath = cfg.project.RootPath;
  o.Logger = [](const std::string& line) { log::line(line); };
  auto client = tunnel::New(std::move(o));

  bool failed = !client->HeartbeatOnce(cycle);
  // Registration is attempted even after a failed heartbeat, and either failure selects the "with
  // errors" line; the caller gets no status back.
  if (auto r = client->RegisterProject(cycle, projectPayload(cfg)); !r) {
    log::printf("wendlod: register failed: {}", log::outside(r.error()));
    failed = true;
  }
  std::fputs(failed ? "wendlod: sync cycle completed with errors (see log)\n"
                    : "wendlod: sync cycle complete\n",
             out);
  std::fflush(out);
}

}  // namespace wendlo::app
