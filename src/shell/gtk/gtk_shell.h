// The desktop shell over GTK 3 and WebKitGTK 4.1: one window showing the
// embedded page, page→native commands through a script message handler with
// reply, native→page events through evaluate_javascript.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/dispatcher.h"

namespace tolvenmark::shell::gtk {

class GtkShell : public App {
 public:
  GtkShell(const AppContext& context, runtime::Runtime* runtime);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Must run on the main thread after gtk_init.
  void set_dispatcher(const Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  // A test build may add one script before the page's and a channel that
  // receives its reports; `on_report` runs on the main thread.
  void add_test_hook(std::string script, std::function<void(const Json&)> on_report);
  // Asks where a download the page started goes: `done` gets the path, or
  // nothing for a cancel, once, on any thread. Without it downloads are dropped.
  using SavePrompt = std::function<void(std::string suggested_name,
                                        std::function<void(std::optional<std::filesystem::path>)> done)>;
  void set_save_prompt(SavePrompt prompt);
  // Learns, on the main thread, each context menu WebKit built (its items'
  // action names) and what of it is offered; with nothing offered no menu
  // shows. For test builds.
  using MenuWatch = std::function<void(std::vector<std::string> built, std::vector<std::string> offered)>;
  void watch_context_menus(MenuWatch watch);
  // A secondary-button click at (x, y) of the page, as the pointer would
  // give it. For test builds.
  void secondary_click(double x, double y);
  // Writes what the view shows as a PNG picture at `png`; `done` learns on
  // the main thread whether it was written.
  void snapshot(std::filesystem::path png, std::function<void(bool)> done);
  void open_window();
  // Runs the UI event loop until the window closes.
  void run();
  void quit();

  bool emit(std::string_view event, const Json& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  runtime::Runtime* runtime() const override { return runtime_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  const Dispatcher* dispatcher_ = nullptr;
  runtime::Runtime* runtime_;
};

}  // namespace tolvenmark::shell::gtk
