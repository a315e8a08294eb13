/*
 * Shows one finished run in a browser until a signal ends it. The arguments are parsed first and
 * the run's topology and events checked next, so a wrong directory is reported before a port is
 * opened. The WebServer gets a null mesh, control and links, so it serves recorded data and
 * refuses node commands. This thread then waits for a signal while the server answers on threads
 * of its own.
 */
#include "view_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "run_files.h"
#include "tarnwick_version.h"
#include "web_server.h"

namespace brackle {

namespace {
void fail(const std::string& msg) { std::fprintf(stderr, "brackle-sim view: %s\n", msg.c_str()); }
}  // namespace

int runViewCommand(int argc, char** argv) {
  CLI::App app{"brackle-sim view: the web view of a finished run (its events and topology)", "brackle-sim view"};
  std::string run_dir, http = "127.0.0.1:8080", web_dir, chartjs_dir = WebOptions{}.chartjs_dir;
  app.add_option("run_dir", run_dir, "the run directory (RUN_DIR of brackle-sim)")->required();
  auto* http_opt = app.add_option("--http", http, "listen on ADDR:PORT (default 127.0.0.1:8080, or a free port when taken)");
  app.add_option("--web-dir", web_dir, "the web page's files (default: installed beside the program)");
  app.add_option("--chartjs-dir", chartjs_dir, "where Chart.js is (default /usr/share/javascript/chart.js)");
  app.footer("Example:\n  brackle-sim view brackle-run --http 127.0.0.1:8081");
  app.set_version_flag("--version", std::string("brackle-sim ") + tarnwick_product_version);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    fail(e.what());
    return 1;
  }
  run_dir = absolutePath(run_dir);
  WebOptions wo;
  wo.run_dir = run_dir;
  wo.finished = true;
  wo.topology_text = readFile(run_dir + "/topology.json");
  if (wo.topology_text.empty()) {
    fail(run_dir + "/topology.json: missing or empty (brackle-sim writes it when it starts a mesh)");
    return 1;
  }
  if (access((run_dir + "/events.jsonl").c_str(), R_OK) != 0) {
    fail(run_dir + "/events.jsonl: cannot be read");
    return 1;
  }
  wo.static_dir = web_dir.empty() ? selfDir() + "/../share/brackle-sim/web" : web_dir;
  wo.chartjs_dir = chartjs_dir;
  std::string host, err;
  int port = 0;
  if (!parseListen(http, &host, &port)) {
    fail("--http: \"" + http + "\" is not ADDR:PORT");
    return 1;
  }
  // sigwait collects a signal reliably only if it is blocked in all threads. New threads inherit
  // this mask; set later, a server thread could take the signal's default action and end the
  // process before web.stop().
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before the server's threads start
  WebServer web(wo, nullptr, nullptr, nullptr);
  // *http_opt is true when --http was given. An address the user chose must work or the command
  // fails; the default one falls back to port 0, a free port.
  if (!web.start(host, port, &err) && (*http_opt || !web.start(host, 0, &err))) {
    fail(err);
    return 1;
  }
  std::printf("brackle-sim: web view http://%s:%d/ of %s; Ctrl-C stops\n", host.c_str(), web.port(), run_dir.c_str());
  // Into a pipe stdout is fully buffered, and the wait below would hold the address back.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  web.stop();
  return 0;
}

}  // namespace brackle
