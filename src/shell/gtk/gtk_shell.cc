// GTK window, the page's URI scheme and the command and event channels.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/heap.h"
#include "shell/page_json.h"
#include "shell/paths.h"

namespace tolvenmark::shell::gtk {

namespace {

// open_window repeats this name as the detail of its "script-message-with-reply-received" signal.
// The two spellings must agree, or the page's messages reach no handler; kTestChannel is tied to
// its signal in the same way.
constexpr const char* kChannel = "tolvenmark";
constexpr const char* kTestChannel = "tolvenmarkTest";

// Text that is not valid UTF-8 is replaced rather than thrown about.
std::string to_json_text(const Json& j) {
  // The -1 keeps the text on one line and false leaves non-ASCII characters as UTF-8. The
  // library's default handler throws on a bad byte, and this runs inside GLib callbacks, where an
  // exception would have to pass through C frames.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs `fn` on the main loop, from any thread.
void on_main(std::function<void()> fn) {
  // The function lives on the heap because on_main may return before it runs. The last argument
  // below deletes it once GLib is done with it.
  auto* heap = new std::function<void()>(std::move(fn));
  // When the calling thread already owns the main context, GLib runs the function right here,
  // before on_main returns; otherwise it is queued. Callers must be correct in both cases.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // One run is enough; any other value would have GLib call the function again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A page message this long carried a whole long conversation.
constexpr std::size_t kLargeMessage = std::size_t{1} << 20;

// Once the command that carried it is done and its copies are freed, on
// whichever thread: a second later, the heap's free pages go back.
void give_back_soon() {
  // One flag for the whole process. exchange returns the old value, so three large answers within
  // the same second arm one timer: the first sees false and goes on, the other two see true and
  // leave.
  static std::atomic<bool> pending{false};
  if (pending.exchange(true))
    return;
  g_timeout_add(
      1000,
      [](gpointer) -> gboolean {
        // Cleared before the heap call, so a request made from here on arms a timer of its own
        // instead of counting on this pass.
        pending = false;
        common::give_back_free_memory();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Commands hold this handle through a shared_ptr and may drop it on a worker thread. It therefore
// keeps its own reference on the view and sends its WebKit calls through on_main.
class GtkWebViewHandle : public WebView {
 public:
  explicit GtkWebViewHandle(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  ~GtkWebViewHandle() override {
    // Copied to a local because the lambda may run after this object is gone and must not touch
    // `this`. The unref goes to the main loop since dropping the last reference destroys a GTK
    // widget, which other threads may not do.
    WebKitWebView* v = view_;
    on_main([v] { g_object_unref(v); });
  }
  void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) override {
    // A second reference for the trip to the main loop: the handle may be destroyed before the
    // lambda runs. It is released at the lambda's end.
    WebKitWebView* v = WEBKIT_WEB_VIEW(g_object_ref(view_));
    on_main([v, done = std::move(done)]() mutable {
      WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(v);
      // The C callback can carry just one pointer, so `done` moves to the heap; the unique_ptr in
      // the callback takes it back and frees it on both outcomes.
      auto* cb = new std::function<void(std::expected<void, std::string>)>(std::move(done));
      // A time span of 0 clears data of every age, not just the recent part.
      webkit_website_data_manager_clear(
          m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(std::expected<void, std::string>)>> fn(
                static_cast<std::function<void(std::expected<void, std::string>)>*>(p));
            GError* err = nullptr;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res,
                                                         &err)) {
              (*fn)({});
            } else {
              // The message is copied first, because g_clear_error frees the text it points to.
              std::string text = err != nullptr ? err->message : "clearing failed";
              g_clear_error(&err);
              (*fn)(std::unexpected(text));
            }
          },
          cb);
      g_object_unref(v);
    });
  }

 private:
  WebKitWebView* view_;
};

// What of WebKit's own context menu a desktop program offers: editing and
// copying. Back, Forward, Stop, Reload and every item that would navigate,
// load, download or inspect go, so a right click never reloads the page.
bool kept_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    // These two only fill the clipboard, which is why they stay while the entries that open or
    // download the same link or image go.
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return true;
    // The list names what stays, so an action unknown to it, such as one a newer WebKit adds, is
    // dropped.
    default:
      return false;
  }
}

// The menu's items by their action's short name, separators left out.
std::vector<std::string> menu_actions(WebKitContextMenu* menu) {
  std::vector<std::string> out;
  // The names read below belong to the enum class, so it stays referenced until they have been
  // copied into `out`.
  auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item))
      continue;
    // An action with no entry in the enum gives null here and is listed as "unknown", so the list
    // still has one name per non-separator item.
    const GEnumValue* v = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
    out.emplace_back(v != nullptr ? v->value_nick : "unknown");
  }
  g_type_class_unref(actions);
  return out;
}

// Drops what kept_menu_action refuses; a separator stays only between two
// items that stay.
void keep_editing_items(WebKitContextMenu* menu) {
  // Items are collected here and removed after the walk, since removing one during it would change
  // the list being followed.
  std::vector<WebKitContextMenuItem*> drop;
  bool kept_before = false;
  // The separator seen since the last kept item. It is still undecided: it stays only if another
  // kept item follows.
  WebKitContextMenuItem* separator = nullptr;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // For Back, sep1, Copy, sep2, Reload, sep3, Paste, sep4: sep1 goes because nothing was kept
      // before it, sep2 waits, sep3 goes because sep2 is already waiting, and Paste confirms sep2.
      // The result is Copy, sep2, Paste once the trailing sep4 is dropped after the loop.
      if (!kept_before || separator != nullptr)
        drop.push_back(item);
      else
        separator = item;
    } else if (kept_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      kept_before = true;
      separator = nullptr;
    } else {
      drop.push_back(item);
    }
  }
  // A separator still waiting at the end has no kept item after it.
  if (separator != nullptr)
    drop.push_back(separator);
  for (WebKitContextMenuItem* item : drop)
    webkit_context_menu_remove(menu, item);
}

// Whether the web view can composite on a GPU: WebKit renders through a DRM
// render node when there is one it may open. Without one its compositor
// falls back to a software GL renderer, where every composited frame costs
// the CPU more than drawing the page without compositing does.
bool hardware_rendering() {
  // Any non-empty value other than exactly "0" counts as a request for software rendering, so "1"
  // and even "false" return here, while "" and "0" go on to the device check.
  if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE"); soft != nullptr && *soft != '\0' &&
      std::string_view(soft) != "0")
    return false;
  // With the error code, a missing or unreadable directory yields an empty walk, and the answer is
  // false instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (!entry.path().filename().string().starts_with("renderD"))
      continue;
    // A node may exist without this user having the rights to it, so it is opened rather than
    // merely found. If one refuses, the next is tried.
    if (int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

// The user's own WEBKIT_*_COMPOSITING_MODE settings win over the choice above.
bool compositing_left_to_environment() {
  // Being set is what counts, whatever the value: an empty variable also leaves the choice to the
  // user.
  return std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr ||
         std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr;
}

}  // namespace

// State shared by the GTK and WebKit callbacks, which get this object's address as their user
// data; GtkShell holds it by unique_ptr so that the address stays fixed. Page loads come in
// through serve_request, commands through on_command, which hands them to the owner's dispatcher,
// and exports through the download handlers.
struct GtkShell::Impl {
  // Held by reference, so the context must outlive the shell.
  const AppContext& context;
  GtkShell* owner = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<GtkWebViewHandle> view_handle;
  std::string test_script;
  std::function<void(const Json&)> on_test_report;
  // While this is unset, on_download_started cancels page exports, as there is no way to ask where
  // they should go.
  GtkShell::SavePrompt save_prompt;
  GtkShell::MenuWatch menu_watch;
  // Tells whether `window` and `view` may still be used, since neither pointer is reset when the
  // window is destroyed. It is atomic because emit may read it on another thread than the one that
  // runs on_destroy.
  std::atomic<bool> window_open{false};

  explicit Impl(const AppContext& c) : context(c) {}

  static void serve_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is served as the root, and the random value is drawn anew for each
    // request.
    auto served = impl->context.serve(path != nullptr ? path : "/", rand_hex(16));
    if (!served) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The body moves to the heap and WebKit reads it in place, without a copy. The free function
    // deletes the string when the last reference to the bytes goes, which can be long after this
    // handler returns.
    auto* body = new std::string(std::move(served->body));
    const auto size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference, so the local one can go.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!served->csp.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    }
    // The scheme is registered as CORS enabled in open_window, so the page's own CORS requests
    // need this header before they may read the response.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tolvenmark://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Expects an object such as {cmd: "cancel_chat", args: {...}}. A message of another shape leaves
  // the name empty and still goes to the dispatcher, so the page gets an answer instead of a
  // promise that hangs.
  static gboolean on_command(WebKitUserContentManager*,
                             JSCValue* message,
                             WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::string name;
    Json args = Json::object();
    bool large = false;
    if (jsc_value_is_object(message)) {
      JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
      if (jsc_value_is_string(cmd)) {
        char* s = jsc_value_to_string(cmd);
        name = s;
        g_free(s);
      }
      g_object_unref(cmd);
      JSCValue* a = jsc_value_object_get_property(message, "args");
      // Absent arguments, and values that have no JSON form, leave the empty object in place.
      if (!jsc_value_is_undefined(a)) {
        char* json = jsc_value_to_json(a, 0);
        if (json != nullptr) {
          // Measured in bytes of JSON text: 1,048,576 counts as large, 1,048,575 does not.
          large = std::strlen(json) >= kLargeMessage;
          args = read_page_json(json);
          g_free(json);
        }
      }
      g_object_unref(a);
    }
    // The answer may come long after this handler has returned, so the reply and the script
    // context are both kept alive here. The answer's lambda releases each once: never calling it
    // would leak them and leave the promise open, and calling it twice would release them twice.
    webkit_script_message_reply_ref(reply);
    auto* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // The page's promise settles exactly once, always on the main loop.
    auto answer = [reply, ctx, large](Answer a) {
      on_main([reply, ctx, large, a = std::move(a)] {
        bool big = large;
        if (a) {
          std::string text = to_json_text(*a);
          // A small request can bring back a large answer, so either size is enough to ask for the
          // memory to be returned.
          big = big || text.size() >= kLargeMessage;
          JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, a.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
        if (big)
          give_back_soon();
      });
    };
    // Text that could not be parsed becomes an empty object, so the dispatcher never receives a
    // discarded value.
    if (args.is_discarded())
      args = Json::object();
    const Dispatcher* d = impl->owner->dispatcher_;
    // dispatch returns false only when it has not called `answer`, so answering here keeps to one
    // answer per message. A missing dispatcher gets the same error text.
    if (d == nullptr || !d->dispatch(name, args, impl->view_handle, answer)) {
      answer(std::unexpected(unknown_command_error(name)));
    }
    // Tells WebKit that the reply is taken care of, even when it comes later.
    return TRUE;
  }

  static void on_test_message(WebKitUserContentManager*,
                              WebKitJavascriptResult* result,
                              gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    char* json = jsc_value_to_json(v, 0);
    // Parsing runs with exceptions off: malformed text gives a discarded value, and a message with
    // no JSON form gives null.
    Json report = json != nullptr ? Json::parse(json, nullptr, false) : Json();
    g_free(json);
    if (impl->on_test_report)
      impl->on_test_report(report);
  }

  // The view only ever shows the embedded page: any navigation elsewhere
  // (a clicked link, a dropped file) is refused; links go through
  // open_external instead.
  static gboolean on_decide_policy(WebKitWebView*,
                                   WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type,
                                   gpointer) {
    // Decisions about responses are left to WebKit's default handling; only navigations and new
    // windows are judged here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The closing slash matters: without it, an address whose host merely begins with the page's
    // host would match too.
    const std::string own = std::string(kOrigin) + "/";
    // A new window is refused even for the page's own address, because only a navigation passes
    // this test.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with(own)) {
      return FALSE;
    }
    // The page's own file exports: a blob of this page or a data address,
    // opened in this frame. They only ever become a download that the user
    // places through the save dialog; nothing of them is displayed.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        page_download_uri(uri)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // An empty menu is not shown at all.
  static gboolean on_context_menu(WebKitWebView*,
                                  WebKitContextMenu* menu,
                                  GdkEvent*,
                                  WebKitHitTestResult*,
                                  gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::vector<std::string> offered;
    // The lists are built only when someone watches. The first has to be taken before the trimming
    // below, which changes the menu itself.
    if (impl->menu_watch)
      offered = menu_actions(menu);
    keep_editing_items(menu);
    if (impl->menu_watch)
      impl->menu_watch(std::move(offered), menu_actions(menu));
    // TRUE stops WebKit from showing the menu, FALSE lets it appear.
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  // The restore form scans a migration QR code with the camera: a request
  // for video alone, from the page's own origin, is granted. Everything else
  // (microphone, screen, location, notifications, …) stays refused.
  static gboolean on_permission_request(WebKitWebView* view,
                                        WebKitPermissionRequest* request,
                                        gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const char* uri = webkit_web_view_get_uri(view);
      const std::string own = std::string(kOrigin) + "/";
      // A request is granted or refused as a whole. One for video alone passes, while one for
      // video and audio together is refused, camera included.
      if (webkit_user_media_permission_is_for_video_device(media) &&
          !webkit_user_media_permission_is_for_audio_device(media) &&
          !webkit_user_media_permission_is_for_display_device(media) && uri != nullptr &&
          std::string_view(uri).starts_with(own)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static bool page_download_uri(std::string_view uri) {
    // A blob address carries the origin that created it, so the prefix admits this page's blobs
    // and no others. Data addresses carry no origin and are matched by scheme alone.
    return uri.starts_with("blob:" + std::string(kOrigin) + "/") || uri.starts_with("data:");
  }

  // A page download lands in a private temporary file first; once complete
  // the user picks where it goes, and it is copied there.
  struct PageDownload {
    Impl* impl = nullptr;
    std::string name = "download";
    // Empty means there is nothing to delete: the directory was never made, or
    // on_download_finished has passed it on to the save question.
    std::filesystem::path temp_dir;
    bool failed = false;
  };

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    WebKitURIRequest* req = webkit_download_get_request(download);
    const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    // The signal comes from the web context rather than the view, so the view is compared here as
    // well as the address.
    if (webkit_download_get_web_view(download) != impl->view || uri == nullptr ||
        !page_download_uri(uri) || !impl->save_prompt) {
      webkit_download_cancel(download);
      return;
    }
    // The download object owns this record and frees it when it is itself finalised, so the three
    // handlers connected to that same object can use the plain pointer.
    auto* pd = new PageDownload;
    pd->impl = impl;
    g_object_set_data_full(G_OBJECT(download), "tolvenmark-page-download", pd, [](gpointer p) {
      auto* d = static_cast<PageDownload*>(p);
      // A download that never completed leaves nothing behind.
      if (!d->temp_dir.empty() && (d->failed || d->impl == nullptr)) {
        std::error_code ec;
        std::filesystem::remove_all(d->temp_dir, ec);
      }
      delete d;
    });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&Impl::on_decide_destination), pd);
    // WebKit emits "finished" after "failed" as well, so the failure is recorded here for
    // on_download_finished to see.
    g_signal_connect(download, "failed", G_CALLBACK(&Impl::on_download_failed), pd);
    g_signal_connect(download, "finished", G_CALLBACK(&Impl::on_download_finished), pd);
  }

  static std::string safe_name(const char* suggested) {
    // Only the last path component survives: "../../a/report.txt" becomes "report.txt", and "a/"
    // becomes empty and falls back to "download".
    std::string name = suggested != nullptr ? std::filesystem::path(suggested).filename().string() : "";
    if (name.empty() || name == "." || name == "..")
      name = "download";
    return name;
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* pd = static_cast<PageDownload*>(data);
    // The suggested name is kept just for the save question. On disk the file is called "body", so
    // the suggestion has no part in the temporary path.
    pd->name = safe_name(suggested);
    std::string tmpl = (std::filesystem::path(g_get_tmp_dir()) / "tolvenmark-dl-XXXXXX").string();
    // The call writes the final name over the X characters in place, hence the writable string.
    // Mode 0700 keeps other users out while the file waits.
    if (g_mkdtemp_full(tmpl.data(), 0700) == nullptr) {
      // temp_dir is still empty here, so on_download_finished returns early and the record's
      // clean-up has nothing to remove.
      webkit_download_cancel(download);
      return TRUE;
    }
    pd->temp_dir = tmpl;
    gchar* dest = g_filename_to_uri((pd->temp_dir / "body").c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, dest);
    g_free(dest);
    return TRUE;
  }

  static void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<PageDownload*>(data)->failed = true;
  }

  static void on_download_finished(WebKitDownload*, gpointer data) {
    auto* pd = static_cast<PageDownload*>(data);
    // Reached after a failure or a cancelled start too; the user is asked only about a complete
    // file.
    if (pd->failed || pd->temp_dir.empty())
      return;
    Impl* impl = pd->impl;
    // Copies, because the record goes away with the download while the user may take any time to
    // answer.
    const std::filesystem::path dir = pd->temp_dir;
    const std::string name = pd->name;
    // The temporary file now belongs to the question below.
    pd->temp_dir.clear();
    impl->save_prompt(name, [impl, dir, name](std::optional<std::filesystem::path> chosen) {
      // The prompt may answer on any thread; the copy and a possible error dialog belong on the
      // main loop.
      on_main([impl, dir, name, chosen = std::move(chosen)] {
        std::error_code ec;
        // No path means the user declined: nothing is copied, but the temporary directory is
        // removed below all the same.
        if (chosen) {
          // Without overwrite_existing, choosing a file that already exists would end in an error.
          std::filesystem::copy_file(dir / "body", *chosen,
                                     std::filesystem::copy_options::overwrite_existing, ec);
          if (ec)
            impl->show_write_failure(*chosen, ec.message());
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      });
    });
  }

  void show_write_failure(const std::filesystem::path& path, const std::string& why) {
    // The window pointer outlives the window itself, so the flag decides whether a dialog may have
    // it as its parent.
    if (window == nullptr || !window_open.load())
      return;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "The file could not be saved");
    // Path and reason are passed as arguments, so a percent sign in a file name is not read as a
    // format directive.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s: %s",
                                             path.string().c_str(), why.c_str());
    // The dialog is shown without waiting for it; this handler destroys it when the user closes
    // it, and the main loop keeps running meanwhile.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Lowered before the loop ends, so a script already queued by emit finds the window closed and
    // does nothing.
    impl->window_open.store(false);
    gtk_main_quit();
  }
};

GtkShell::GtkShell(const AppContext& context, runtime::Runtime* runtime)
    : impl_(std::make_unique<Impl>(context)), runtime_(runtime) {
  // on_command reads the dispatcher through this pointer each time a message arrives, so it need
  // not be set yet at this point.
  impl_->owner = this;
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
GtkShell::~GtkShell() = default;

// Has to come before open_window, which reads the script once. With an empty script the test
// channel is not registered at all.
void GtkShell::add_test_hook(std::string script, std::function<void(const Json&)> on_report) {
  impl_->test_script = std::move(script);
  impl_->on_test_report = std::move(on_report);
}

void GtkShell::set_save_prompt(SavePrompt prompt) {
  impl_->save_prompt = std::move(prompt);
}

void GtkShell::watch_context_menus(MenuWatch watch) {
  impl_->menu_watch = std::move(watch);
}

// Sends a press and a release through GTK's normal event handling, so the menu passes through
// on_context_menu as with a real click. Coordinates are relative to the view.
void GtkShell::secondary_click(double x, double y) {
  GtkWidget* widget = GTK_WIDGET(impl_->view);
  GdkWindow* target = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  // Before the view is realised it has no window to receive events, and the click is dropped.
  if (target == nullptr)
    return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(target, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free releases the event's window, so each event needs a reference of its own.
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void GtkShell::snapshot(std::filesystem::path png, std::function<void(bool)> done) {
  struct Job {
    std::filesystem::path png;
    std::function<void(bool)> done;
  };
  // Captures nothing, so that it can be passed as a C callback; what it needs travels in the Job,
  // which the unique_ptr frees after `done` has been told.
  auto finished = [](GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    bool ok = false;
    if (surface != nullptr) {
      ok = cairo_surface_write_to_png(surface, job->png.c_str()) == CAIRO_STATUS_SUCCESS;
      cairo_surface_destroy(surface);
    }
    if (error != nullptr)
      g_error_free(error);
    job->done(ok);
  };
  // Before open_window there is no view, and `done` is called at once, inside this call.
  if (impl_->view == nullptr) {
    done(false);
    return;
  }
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, finished,
                               new Job{std::move(png), std::move(done)});
}

// Builds from the outside in: scheme, script channels, view, window, and last the page load. The
// load must stay behind the rest, since the page's first request needs the scheme handler and its
// first script needs the bridge.
void GtkShell::open_window() {
  Impl& m = *impl_;
  const ShellConfig& cfg = m.context.config();

  WebKitWebContext* web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  std::string scheme(kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Impl::serve_request, &m,
                                         nullptr);
  g_signal_connect(web_context, "download-started", G_CALLBACK(&Impl::on_download_started), &m);

  m.content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before any of the page's own scripts run, and
  // in the top frame only. The temporary string supplies the terminating zero.
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(embedded_assets().shell_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m.content, bridge);
  webkit_user_script_unref(bridge);
  // Connected before the channel is registered, so no message can arrive without a listener.
  g_signal_connect(m.content, "script-message-with-reply-received::tolvenmark",
                   G_CALLBACK(&Impl::on_command), &m);
  webkit_user_content_manager_register_script_message_handler_with_reply(m.content, kChannel,
                                                                         nullptr);
  if (!m.test_script.empty()) {
    WebKitUserScript* test =
        webkit_user_script_new(m.test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m.content, test);
    webkit_user_script_unref(test);
    g_signal_connect(m.content, "script-message-received::tolvenmarkTest",
                     G_CALLBACK(&Impl::on_test_message), &m);
    webkit_user_content_manager_register_script_message_handler(m.content, kTestChannel);
  }

  // Context and content manager can be given only at construction, so both have to be complete by
  // now.
  m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", m.content, nullptr));
  m.view_handle = std::make_shared<GtkWebViewHandle>(m.view);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &m);
  WebKitSettings* settings = webkit_web_view_get_settings(m.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // Makes camera capture available to the page at all; on_permission_request then decides on each
  // request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // The environment is asked first, so a user's own setting also skips the device check.
  if (!compositing_left_to_environment() && !hardware_rendering())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(m.view, "permission-request", G_CALLBACK(&Impl::on_permission_request), &m);
  g_signal_connect(m.view, "context-menu", G_CALLBACK(&Impl::on_context_menu), &m);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), cfg.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), static_cast<int>(cfg.window.width),
                              static_cast<int>(cfg.window.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(cfg.window.min_width);
  geometry.min_height = static_cast<int>(cfg.window.min_height);
  // The mask makes GTK read the two minimum fields only; the zeros in the rest of the structure
  // are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(m.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(m.window), cfg.window.resizable);
  gtk_window_set_decorated(GTK_WINDOW(m.window), cfg.window.decorated);
  g_set_prgname(cfg.package_name.c_str());
  g_set_application_name(cfg.product_name.c_str());
  // The default window icon: a 32 × 32 RGBA picture in the product colour.
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  // The value is read as red, green, blue, alpha: 7A, 5F, FF, and FF for fully opaque.
  gdk_pixbuf_fill(icon, 0x7A5FFFFF);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  g_signal_connect(m.window, "destroy", G_CALLBACK(&Impl::on_destroy), &m);

  // The address begins with the origin and a slash, which is the prefix on_decide_policy lets
  // through.
  std::string url = std::string(kOrigin) + "/" + cfg.window.content;
  webkit_web_view_load_uri(m.view, url.c_str());
  gtk_widget_show_all(m.window);
  if (cfg.window.focus)
    gtk_window_present(GTK_WINDOW(m.window));
  // Raised last; until then emit returns false.
  m.window_open.store(true);
}

void GtkShell::run() {
  // Blocks until gtk_main_quit is called, by on_destroy or by quit.
  gtk_main();
}

void GtkShell::quit() {
  on_main([this] {
    if (impl_->window != nullptr && impl_->window_open.load()) {
      // Destroying the window runs on_destroy, which ends the loop, so this takes the same path as
      // the user closing the window. Without an open window the loop is ended directly.
      gtk_widget_destroy(impl_->window);
    } else {
      gtk_main_quit();
    }
  });
}

bool GtkShell::emit(std::string_view event, const Json& payload) {
  // Checked here to give the caller an answer, and again on the main loop because the window may
  // close in between. A return of true means the event was queued, not that the page received it.
  if (!impl_->window_open.load())
    return false;
  // Both parts are JSON, hence valid script literals.
  std::string script = "window.__TOLVENMARK_INTERNALS__.emit(" + to_json_text(Json(event)) + "," +
                       to_json_text(payload) + ");";
  Impl* m = impl_.get();
  on_main([m, script = std::move(script)] {
    if (m->view == nullptr || !m->window_open.load())
      return;
    // No callback is given, so the script's result and any error it raises are not reported back.
    webkit_web_view_evaluate_javascript(m->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return true;
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() const {
  return platform_app_data_dir();
}

std::expected<std::filesystem::path, std::string> GtkShell::resource_dir() const {
  return platform_resource_dir();
}

}  // namespace tolvenmark::shell::gtk
