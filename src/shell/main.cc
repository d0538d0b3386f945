// Process entry of the desktop client: environment, runtime, the one
// Transport, the generated context, then the window and its event loop.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/heap.h"
#include "common/log.h"
#include "documents/gtk/save_dialog_gtk.h"
#include "mixnet/sdk/transport_factory/transport_factory.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/instance_lock.h"
#include "shell/network_details.h"
#include "shell/paths.h"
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

// Test builds only: the script drives the real save dialog, GTK's own
// chooser shown in this process, and reads the window's alerts. A step waits
// at most 20 s for its dialog and answers with a "tolvenmark-test-dialog"
// event: "save" picks `path` and accepts, "close" closes the chooser's window
// without an answer, "alert" reads a message dialog and closes it.
struct DialogStep {
  shell::gtk::GtkShell* window = nullptr;
  std::string action;
  std::string path;
  std::string suggested;
  int ticks = 0;
  bool named = false;
  bool accepted = false;
  GtkWidget* chooser = nullptr;
};

constexpr int kDialogTicks = 400;  // of 50 ms

GtkWidget* visible_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w))
      found = w;
  }
  g_list_free(all);
  return found;
}

std::string take_text(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

gboolean dialog_tick(gpointer data) {
  auto* step = static_cast<DialogStep*>(data);
  auto finish = [step](shell::Json answer) {
    answer["action"] = step->action;
    if (step->chooser != nullptr)
      g_object_remove_weak_pointer(G_OBJECT(step->chooser), reinterpret_cast<gpointer*>(&step->chooser));
    step->window->emit("tolvenmark-test-dialog", answer);
    delete step;
    return G_SOURCE_REMOVE;
  };
  if (step->action != "save" && step->action != "close" && step->action != "alert")
    return finish({{"ok", false}, {"error", "unknown dialog action"}});
  if (++step->ticks > kDialogTicks)
    return finish({{"ok", false}, {"error", "no dialog within 20 s"}});
  if (step->action == "alert") {
    GtkWidget* alert = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    if (alert == nullptr)
      return G_SOURCE_CONTINUE;
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
    shell::Json answer{{"ok", true}, {"text", take_text(text)}, {"secondary", take_text(secondary)}};
    gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_CLOSE);
    return finish(answer);
  }
  if (step->accepted) {
    // The chooser hides, or goes, once it has answered.
    if (step->chooser != nullptr && gtk_widget_get_visible(step->chooser))
      return G_SOURCE_CONTINUE;
    return finish({{"ok", true}, {"suggested", step->suggested}});
  }
  GtkWidget* chooser = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  if (chooser == nullptr)
    return G_SOURCE_CONTINUE;
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (step->suggested.empty())
    step->suggested = take_text(gtk_file_chooser_get_current_name(fc));
  if (step->action == "close") {
    gtk_window_close(GTK_WINDOW(chooser));
    return finish({{"ok", true}, {"suggested", step->suggested}});
  }
  const std::filesystem::path want(step->path);
  if (!step->named) {
    gtk_file_chooser_set_current_folder(fc, want.parent_path().c_str());
    gtk_file_chooser_set_current_name(fc, want.filename().c_str());
    step->named = true;
    return G_SOURCE_CONTINUE;
  }
  // The folder loads asynchronously: accept once the chooser names the path.
  if (take_text(gtk_file_chooser_get_filename(fc)) != step->path)
    return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  step->accepted = true;
  step->chooser = chooser;
  g_object_add_weak_pointer(G_OBJECT(chooser), reinterpret_cast<gpointer*>(&step->chooser));
  return G_SOURCE_CONTINUE;
}

// Test builds only: the popup menu the window shows after a context menu was
// offered, read as the user sees it (item labels) and closed. It waits for
// the menu as a dialog step waits for its dialog.
struct MenuStep {
  shell::gtk::GtkShell* window = nullptr;
  shell::Json report;
  int ticks = 0;
};

GtkWidget* visible_popup_menu() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(w) || !GTK_IS_BIN(w))
      continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child))
      found = child;
  }
  g_list_free(all);
  return found;
}

gboolean menu_tick(gpointer data) {
  auto* step = static_cast<MenuStep*>(data);
  GtkWidget* menu = visible_popup_menu();
  if (menu == nullptr && ++step->ticks <= kDialogTicks)
    return G_SOURCE_CONTINUE;
  shell::Json shown = nullptr;
  if (menu != nullptr) {
    shown = shell::Json::array();
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      if (GTK_IS_MENU_ITEM(w) && !GTK_IS_SEPARATOR_MENU_ITEM(w) && gtk_widget_get_visible(w)) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        shown.push_back(label != nullptr ? label : "");
      }
    }
    g_list_free(items);
    gtk_menu_popdown(GTK_MENU(menu));
  }
  step->report["shown"] = shown;
  step->window->emit("tolvenmark-test-menu", step->report);
  delete step;
  return G_SOURCE_REMOVE;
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
  // Each context menu: what WebKit built, what the window offers and, when
  // it offers any, what the shown menu reads.
  window.watch_context_menus([&window](std::vector<std::string> built, std::vector<std::string> offered) {
    shell::Json report{{"built", built}, {"offered", offered}, {"shown", shell::Json::array()}};
    if (offered.empty()) {
      window.emit("tolvenmark-test-menu", report);
      return;
    }
    g_timeout_add(50, menu_tick, new MenuStep{&window, std::move(report)});
  });
  window.add_test_hook(script.str(), [&window, &transport, report_file](const shell::Json& r) {
    if (r.contains("phase")) {
      transport.phase(r["phase"].value("step", ""), r["phase"].value("detail", ""));
    }
    if (r.contains("dialog") && r["dialog"].is_object()) {
      auto* step = new DialogStep;
      step->window = &window;
      step->action = r["dialog"].value("action", "");
      step->path = r["dialog"].value("path", "");
      g_timeout_add(50, dialog_tick, step);
    }
    if (r.contains("menu") && r["menu"].is_object()) {
      window.secondary_click(r["menu"].value("x", 0.0), r["menu"].value("y", 0.0));
    }
    if (r.contains("shot")) {
      // The picture the window shows, beside the report, for checks no page
      // script can make.
      window.snapshot(report_file + ".png", [&window](bool ok) {
        window.emit("test-shot", shell::Json{{"ok", ok}});
      });
    }
    if (r.contains("done")) {
      std::ofstream(report_file) << r.dump(2) << "\n";
      window.quit();
    }
  });
}
#endif

// A second start on a data folder in use says so, on standard error and,
// where a display opens, in a dialog, and ends.
void say_already_running(const std::string& text) {
  std::fprintf(stderr, "tolvenmark: %s\n", text.c_str());
  std::fflush(stderr);
  if (!gtk_init_check(nullptr, nullptr))
    return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", "Tolvenmark is already running");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// A folder that could not be locked for another reason: the program runs,
// but the user learns, beside the window, that nothing stops a second copy.
void say_unlocked(const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             "Tolvenmark could not lock its data folder");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
  gtk_widget_show(dialog);
}

int run() {
  // First of all: a second copy must not touch the first one's files.
  std::optional<common::FileLock> instance;
  std::optional<std::string> unlocked;
  if (auto dir = shell::platform_app_data_dir()) {
    auto locked = shell::lock_data_dir(*dir);
    if (locked) {
      instance.emplace(std::move(*locked));
    } else if (locked.error().kind == shell::InstanceLockError::Kind::kInUse) {
      say_already_running(locked.error().message());
      return shell::kAlreadyRunningStatus;
    } else {
      unlocked = locked.error().message();
      std::fprintf(stderr, "tolvenmark: %s\n", unlocked->c_str());
      std::fflush(stderr);
    }
  }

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
  if (unlocked)
    say_unlocked(*unlocked);
  window.run();
  // A dialog left open when the window went answers as cancelled, so a
  // waiting save_image ends and the runtime can stop.
  save_dialog->cancel_pending();

  // The process ends with the event loop; nothing is disconnected. The link
  // thread ends before the workers: its ticks post to them.
  transport->set_progress_sink(nullptr);
  runtime::stop_for_exit(*rt);
  return 0;
}

}  // namespace

int main() {
  tolvenmark::common::keep_heap_thresholds_fixed();
  tolvenmark::shell::prepare_environment();
  return run();
}
