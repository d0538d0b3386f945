// Process entry of the desktop client: environment, runtime, the one
// Transport, the generated context, then the window and its event loop.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/log.h"
#include "documents/gtk/save_dialog_gtk.h"
#include "mixnet/sdk/transport_factory/transport_factory.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/network_details.h"
#include "shell/runtime_host.h"
#include "shell/startup.h"
#include "shell/wiring.h"
#include "transport/transport.h"

namespace {

using namespace tolvenmark;

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "tolvenmark: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

#ifdef TOLVENMARK_TEST_HOOKS
// Test builds only: the gateway directory's origins from the test's
// environment, so a window test's start-up connect stays on loopback.
void apply_test_origins(transport::TransportOptions& o) {
  if (const char* v = std::getenv("TOLVENMARK_TEST_NODE_DIRECTORY"))
    o.origins.node_directory = v;
  if (const char* v = std::getenv("TOLVENMARK_TEST_NODE_STATUS"))
    o.origins.node_status = v;
}

// Test builds only: a script run before the page's and a file for its report.
void install_test_hook(shell::gtk::GtkShell& window, transport::Transport& transport) {
  const char* script_path = std::getenv("TOLVENMARK_TEST_SCRIPT");
  const char* report_path = std::getenv("TOLVENMARK_TEST_REPORT");
  if (script_path == nullptr || report_path == nullptr)
    return;
  std::ifstream in(script_path);
  std::stringstream script;
  script << in.rdbuf();
  std::string report_file = report_path;
  window.add_test_hook(script.str(), [&window, &transport, report_file](const shell::Json& r) {
    if (r.contains("phase")) {
      transport.phase(r["phase"].value("step", ""), r["phase"].value("detail", ""));
    }
    if (r.contains("done")) {
      std::ofstream(report_file) << r.dump(2) << "\n";
      window.quit();
    }
  });
}
#endif

int run() {
  // Before the runtime, the resolver, any directory client and the Transport:
  // each takes these settings only when it is made. A bad file never falls
  // back to the built-in details.
  transport::TransportOptions transport_options;
  if (auto bad = shell::apply_network_details_from_env(transport_options)) {
    std::fprintf(stderr, "%s\n", bad->c_str());
    std::fflush(stderr);
    return shell::kBadNetworkDetailsStatus;
  }

  // Before any other thread exists, so every later thread inherits it.
  shell::set_default_thread_stack(shell::kThreadStack);

  // One worker per core; workers and the blocking pool get 16 MiB stacks.
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    panic(std::string("failed to build the async runtime: ") + e.what());
  }

  if (!gtk_init_check(nullptr, nullptr))
    panic("cannot open the display");

#ifdef TOLVENMARK_TEST_HOOKS
  apply_test_origins(transport_options);
#endif
  // Each connect builds a new client of the facade over the network details
  // installed above.
  transport_options.factory = mixnet::sdk::make_transport_factory();
  auto transport = std::make_shared<transport::Transport>(std::move(transport_options));

  shell::CommandBodies bodies;
  shell::install_shell_bodies(bodies);
  auto save_dialog = std::make_shared<documents::GtkSaveDialog>();
  shell::install_area_bodies(bodies, &*rt, save_dialog);

  std::optional<shell::AppContext> context;
  std::optional<std::string> context_failure;
  auto built = shell::run_on_thread(shell::kContextStack, [&] {
    try {
      context.emplace(shell::build_context());
    } catch (const std::exception& e) {
      context_failure = e.what();
    } catch (...) {
      context_failure = "unknown failure";
    }
  });
  if (!built)
    panic("unable to create thread with 8MiB stack");
  if (context_failure || !context) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 context_failure.value_or("no context").c_str());
    std::exit(101);
  }

  shell::gtk::GtkShell window(*context, &*rt);
  shell::Dispatcher dispatcher(std::move(bodies), rt->executor(), &window, transport);
  window.set_dispatcher(&dispatcher);

  // The setup hook.
  shell::set_app_ver(context->config().version);
  common::log::init(common::log::Level::kWarn);
  transport->set_progress_sink([&window](std::string_view step, std::string_view detail) {
    window.emit("mixnet-phase", shell::phase_event(step, detail));
  });
  runtime::spawn(rt->executor(), shell::startup_task(&window, transport));

#ifdef TOLVENMARK_TEST_HOOKS
  install_test_hook(window, *transport);
#endif

  window.set_save_prompt([save_dialog](std::string name, auto done) {
    save_dialog->ask(std::move(name), std::move(done));
  });
  window.open_window();
  window.run();
  // A dialog left open when the window went answers as cancelled, so a
  // waiting save_image ends and the runtime can stop.
  save_dialog->cancel_pending();

  // The process ends with the event loop; nothing is disconnected.
  transport->set_progress_sink(nullptr);
  rt->stop();
  return 0;
}

}  // namespace

int main() {
  tolvenmark::shell::prepare_environment();
  return run();
}
