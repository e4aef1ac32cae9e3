/*
 * Hosts the page in a GTK window with a WebKit view and runs work on the UI thread. init comes
 * first; create_main_window then builds the web context, the view and the window, in that order
 * because each needs the one before, and run turns the event loop. Impl::serve answers the page's
 * file requests from the embedded assets, and Impl::message passes its calls to the Bridge, whose
 * answers return through deliver as scripts. Work from other threads enters through post and is
 * run by drain. The paint, icon and timer callbacks share alive_, so a late one leaves a destroyed
 * shell alone.
 */
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "process/environment.h"
#include "runtime/log_line.h"

extern char** environ;

namespace vantrel::shell {

std::string_view bridge_script_source();  // generated from bridge.js

namespace {

constexpr std::string_view kTarget = "vantrel_lib::window";

// The sizes the window offers its icon in, largest first (drawn at the first, scaled down).
constexpr int kIconSizes[] = {256, 128, 64, 48, 32, 24, 16};

// What the window layer puts into the environment to keep GL out (see GtkShell::init), and the
// variable naming those it added, so that programs it starts, such as the browser, do not
// inherit them.
struct EnvSetting {
  const char* name;
  const char* value;
};
constexpr EnvSetting kGlOff[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
};
// Holds the added names joined by commas, for example "GDK_GL,WEBKIT_DISABLE_DMABUF_RENDERER" when
// the third was already set; program_environment reads it back.
constexpr char kAddedEnv[] = "VANTREL_WINDOW_ADDED_ENV";

// Matches by case-sensitive suffix, so "app.js.map" is JSON. Responses are sent with nosniff,
// which makes the browser hold to the type given here: a new kind of script or style file needs
// its own row.
std::string_view mime_type(std::string_view path) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row rows[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  for (const auto& r : rows)
    if (path.ends_with(r.ext)) return r.mime;
  return "application/octet-stream";
}

std::string request_path(const char* uri) {
  std::string_view u = uri ? uri : "";
  std::string prefix = std::string(kOrigin);
  if (!u.starts_with(prefix)) return {};
  u.remove_prefix(prefix.size());
  // The query and fragment are cut before unescaping, so an encoded question mark in a file name
  // stays part of the name.
  auto cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  if (u.empty() || u == "/") return "/index.html";
  // Takes an explicit end because the view may stop before the query. A malformed escape gives
  // null and so an empty path.
  char* unescaped = g_uri_unescape_segment(u.data(), u.data() + u.size(), nullptr);
  if (!unescaped) return {};
  std::string out = unescaped;
  g_free(unescaped);
  return out;
}

// The content security policy an asset is served under.
std::string page_policy(const config::AppContext& context, std::string_view path) {
  std::string csp = context.config.csp;
  auto hashes = context.assets.script_hashes(path);
  if (!hashes.empty()) {
    // With hashes h1 and h2 the policy ends in "; script-src 'self' h1 h2". CSP honours the first
    // directive of a name, so these count only while the configured policy has no script-src of
    // its own.
    csp += "; script-src 'self'";
    for (const auto& h : hashes) csp += " " + h;
  }
  return csp;
}

// The document with `policy` as the first thing in its head, where it governs all that follows
// as the served copy's header would.
std::string with_policy(std::string html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // The policy sits in a double-quoted attribute, so ampersands and double quotes are escaped,
  // while the single quotes of 'self' can stay.
  for (char c : policy) {
    if (c == '&')
      meta += "&amp;";
    else if (c == '"')
      meta += "&quot;";
    else
      meta += c;
  }
  meta += "\">";
  auto head = html.find("<head>");
  // Six is the length of "<head>". Without exactly that tag the policy goes to the very start of
  // the document.
  html.insert(head == std::string::npos ? 0 : head + 6, meta);
  return html;
}

}  // namespace

// The names are read from the environment, not from anything init remembers, so a process that
// inherited the list also removes them. The list variable itself is removed too.
std::vector<std::string> program_environment() {
  process::EnvChanges changes{.unset = {kAddedEnv}};
  if (const char* added = std::getenv(kAddedEnv)) {
    std::string_view names = added;
    while (!names.empty()) {
      const auto comma = names.find(',');
      // For "A,B" the first pass takes A and leaves "B"; the second finds no comma, takes the rest
      // and ends the loop. An empty name before a comma is skipped.
      if (comma != 0) changes.unset.emplace_back(names.substr(0, comma));
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
  }
  return process::child_environment(environ, changes);
}

// Static functions with the plain C signatures that GTK and WebKit call. The data pointer is the
// GtkShell, and being nested lets them use its private members.
struct GtkShell::Impl {
  // The driver's session asks for a browsing context; the one it gets is the main view.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkShell*>(data)->view_;
  }
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automation_view), data);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
    auto bytes = path.empty() ? std::nullopt : self->context_.assets.get(path);
    if (!bytes) {
      // Static because the stream reads the bytes in place after this function has returned; the
      // length leaves out the closing NUL.
      static const char kNotFound[] = "not found";
      GInputStream* stream =
          g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
    // The asset moves into a heap string that the GBytes owns, so it lives until WebKit has read
    // it, however long that takes. The free function deletes the string object, not the character
    // data.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    std::string mime(mime_type(path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string csp = page_policy(self->context_, path);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop this function's own references; the request and the stream keep what they still
    // need.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
  }

  // Lets the view navigate within its own origin and ignores other navigations and new windows.
  // FALSE leaves other kinds of decision to WebKit; TRUE says the decision was made here.
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    std::string own = std::string(kOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri.starts_with(own) || uri == kOrigin)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A new-window request counts as the person's doing because set_up_view stops scripts from
    // opening windows unprompted. Other navigations must come from a clicked link, so a script
    // that sets an outside location opens nothing.
    bool by_person =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (by_person && is_external_url(uri)) self->opener_.open(uri);
    return TRUE;
  }

  // Values other than strings are dropped. Whether the sender is own content is judged from the
  // view's address at this moment, not from anything the message says.
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
    if (!self->bridge_ || !value || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string uri = self->current_uri();
    bool own = uri.starts_with(std::string(kOrigin) + "/");
    self->bridge_->on_message(text ? text : "", MessageOrigin{config::kMainWindow, own});
    g_free(text);
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
    // At commit the new document replaces the old one. Doing this at the start of the load would
    // cut off a page that is still running and may stay if the load fails.
    if (event == WEBKIT_LOAD_COMMITTED && self->bridge_) self->bridge_->page_loaded();
    if (event == WEBKIT_LOAD_FINISHED) {
      self->loaded_ = true;
      if (!self->first_paint_noted_) note_first_paint(self);
    }
  }

  // A debug line once the first loaded page has painted content and the next frame has begun,
  // so that the painted frame is on screen, for start-up timing. A loaded page may not have
  // painted anything yet; one that cannot say when it did waits two frames.
  static void note_first_paint(GtkShell* self) {
    // Set before the script runs, so a reload that finishes meanwhile does not start a second
    // measurement.
    self->first_paint_noted_ = true;
    // A page can paint before its load finishes; the buffered option replays that earlier entry to
    // the observer. Resolving with frame() then waits for the next animation frame and yields its
    // time in milliseconds.
    static constexpr char kBody[] =
        "const frame = () => new Promise(r => requestAnimationFrame(() => "
        "r(Math.round(performance.now()))));"
        "if (!PerformanceObserver.supportedEntryTypes?.includes('paint'))"
        "  return frame().then(frame);"
        "return new Promise(r => new PerformanceObserver((list, o) => {"
        "  if (!list.getEntriesByName('first-contentful-paint').length) return;"
        "  o.disconnect(); r(frame());"
        "}).observe({type: 'paint', buffered: true}));";
    // The shared flag outlives the shell, so the callback can test it before using self.
    struct Pending {
      GtkShell* self;
      std::shared_ptr<bool> alive;
    };
    webkit_web_view_call_async_javascript_function(
        self->view_, kBody, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (v) {
            char* ms = jsc_value_to_string(v);
            rt::log_event(spdlog::level::debug, kTarget, "first paint",
                          {{"page_ms", ms ? ms : ""}});
            g_free(ms);
            g_object_unref(v);
          }
          // A script that failed still leads to first_paint_done below, so held work does not
          // depend on the measurement succeeding.
          if (error) g_error_free(error);
          // The line first: the held work is not part of the paint.
          if (*pending->alive) pending->self->first_paint_done();
        },
        new Pending{self, self->alive_});
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->on_close_requested) self->on_close_requested();
    // TRUE stops GTK's default handling, which would destroy the window and leave window_ pointing
    // at nothing.
    return TRUE;
  }

  static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<GtkShell*>(data)->window_state_ = event->new_window_state;
    return FALSE;
  }

  static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // This event also comes when the window is merely moved, so the size is compared first: moving
    // an 800 by 600 window emits nothing, widening it to 900 emits width 900 and height 600.
    // Without a bridge the size is not noted, so the first event after one exists is still sent.
    if ((event->width != self->last_width_ || event->height != self->last_height_) &&
        self->bridge_) {
      self->last_width_ = event->width;
      self->last_height_ = event->height;
      self->bridge_->emit("window:resize", fmt::format("{{\"width\":{},\"height\":{}}}",
                                                       event->width, event->height));
    }
    return FALSE;
  }

  static gboolean web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                                   gpointer data) {
    rt::log_event(spdlog::level::warn, kTarget, "the page's process ended; reloading the page", {});
    static_cast<GtkShell*>(data)->reload();
    return FALSE;
  }
};

// The constructing thread is taken as the UI thread, so construct the shell where the event loop
// will run. The context is held by reference and must outlive the shell.
GtkShell::GtkShell(const config::AppContext& context)
    : context_(context), ui_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  *alive_ = false;
  // The flag above is cleared first, so callbacks that arrive from here on do nothing. Destroying
  // the window also releases the view inside it, and the context goes after the view that uses it.
  if (window_) gtk_widget_destroy(window_);
  if (web_context_) g_object_unref(web_context_);
}

// Changing the environment while other threads read it is unsafe in C, so call this before any
// thread is started.
bool GtkShell::init() {
  // The view never composites with GL (see create_main_window), yet by default GDK picks its
  // visuals through GL and WebKit sets up the GL driver in the window process and again in the
  // page's process before the first paint: about 0.3 s on a software driver, for nothing drawn.
  // Set before anything reads them; a value already in the environment wins.
  if (!g_getenv(kAddedEnv)) {
    std::string added;
    for (const auto& v : kGlOff) {
      if (g_getenv(v.name)) continue;
      g_setenv(v.name, v.value, TRUE);
      added += added.empty() ? v.name : std::string(",") + v.name;
    }
    // Set even when nothing was added: a second call, or a copy of the program started with this
    // environment, then keeps the list as it is instead of writing an empty one over it.
    g_setenv(kAddedEnv, added.c_str(), TRUE);
  }
  return gtk_init_check(nullptr, nullptr);
}

void GtkShell::create_main_window(std::shared_ptr<Bridge> bridge) {
  // Must be stored before set_up_view, which writes the bridge's token into the injected script.
  bridge_ = std::move(bridge);
  set_up_web_context();
  set_up_view();
  set_up_window();
  // Attached before the load starts, so the page's first call already finds a window and a way
  // back.
  bridge_->attach(this, this);
  // The page's process starts with the load; everything below runs while it does.
  const auto& cfg = context_.config.main_window();
  load_start_page();
  if (cfg.visible) {
    gtk_widget_show_all(window_);
    if (cfg.focus) gtk_window_present(GTK_WINDOW(window_));
    // The caller may keep this thread busy before the event loop first runs (the program's
    // setup); the display maps the window meanwhile.
    gdk_display_flush(gtk_widget_get_display(window_));
  }
  // A window created hidden does not paint, so its icon waits for the kLatestPaintMs limit.
  after_first_paint([this] { load_icon(); });
}

// The first document goes to the view directly, under the policy its served copy carries: asking
// the scheme handler for it first costs a round trip from the page's process through this one,
// about 20 ms before the first paint. Everything it loads comes through the handler.
void GtkShell::load_start_page() {
  const std::string url = std::string(kOrigin) + "/" + context_.config.main_window().url;
  const std::string path = request_path(url.c_str());
  // Only an HTML asset can take the direct way, since the bytes are handed over as text/html;
  // anything else, or a missing asset, goes through the scheme handler.
  auto html = path.ends_with(".html") ? context_.assets.get(path) : std::nullopt;
  if (!html) {
    webkit_web_view_load_uri(view_, url.c_str());
    return;
  }
  // A direct load has no response headers, so the policy has to travel inside the document.
  auto* owned = new std::string(with_policy(std::move(*html), page_policy(context_, path)));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  // The address makes the document count as loaded from this origin: relative links resolve to the
  // scheme handler, and the origin test in Impl::message holds for it.
  webkit_web_view_load_bytes(view_, bytes, "text/html", "UTF-8", url.c_str());
  g_bytes_unref(bytes);
}

void GtkShell::set_up_web_context() {
  const std::string data_dir =
      std::string(g_get_user_data_dir()) + "/" + context_.config.identifier + "/webview";
  const std::string cache_dir =
      std::string(g_get_user_cache_dir()) + "/" + context_.config.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The web context keeps its own reference to the data manager.
  g_object_unref(data);
  // Registered before a view exists, so the first request already finds its handler. The temporary
  // string supplies the terminated text the C call needs, which a string_view does not promise.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &Impl::serve,
                                         this, nullptr);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Impl::automation_started),
                     this);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure status keeps the page from being treated like plain HTTP content, and the CORS entry
  // lets cross-origin requests be made to this scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
}

void GtkShell::set_up_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler's name is also the signal's detail below; the two must stay the same or messages
  // from the page go unheard.
  webkit_user_content_manager_register_script_message_handler(content, "vantrel");
  g_signal_connect(content, "script-message-received::vantrel", G_CALLBACK(&Impl::message), this);
  std::string script(bridge_script_source());
  auto at = script.find("@TOKEN@");
  // Seven is the length of the placeholder. Bridge::on_message refuses messages without this
  // token, so a script lacking the placeholder would leave the page unable to make calls.
  if (at != std::string::npos) script.replace(at, 7, bridge_->token());
  // Injected at document start, so the page's own scripts find the bridge in place, and into the
  // top frame only, so nested frames do not get it.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // These properties can be given only at construction, hence g_object_new with all of them at
  // once.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                   content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings,
                                        !context_.config.main_window().javascript_disabled);
  // The page draws in 2D only; GL compositing added about 100 MB across the window and web
  // processes and slowed the first paint, with nothing to show for it.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Impl::decide), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Impl::load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Impl::web_process_gone), this);
}

void GtkShell::set_up_window() {
  const auto& cfg = context_.config.main_window();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  // The mask says which fields count, so the zeroed remainder of the geometry is ignored.
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  gtk_window_set_accept_focus(win, cfg.focusable);
  if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The container takes over the new view's floating reference, which is why the view is never
  // released separately.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Impl::delete_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Impl::state_event), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Impl::configure), this);
}

// The icon is drawn from its vector image on a GLib worker once the first frame is on screen, so
// that the image loader and its libraries never stand between the window and its first paint.
void GtkShell::load_icon() {
  struct Pending {
    GtkShell* self;
    std::shared_ptr<bool> alive;
  };
  // The stream reads the image in place without copying it, so the context's bytes must stay put
  // until the drawing is done.
  const std::string_view image = context_.window_icon_image;
  GInputStream* stream =
      g_memory_input_stream_new_from_data(image.data(), static_cast<gssize>(image.size()), nullptr);
  // TRUE keeps the proportions: an image that is not square is fitted inside 256 by 256.
  gdk_pixbuf_new_from_stream_at_scale_async(
      stream, kIconSizes[0], kIconSizes[0], TRUE, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        GError* error = nullptr;
        GdkPixbuf* large = gdk_pixbuf_new_from_stream_finish(result, &error);
        // The picture and the error are only lent to icon_loaded; both are released here whether
        // or not the shell still exists.
        if (*pending->alive) pending->self->icon_loaded(large, error);
        if (large) g_object_unref(large);
        if (error) g_error_free(error);
      },
      new Pending{this, alive_});
  g_object_unref(stream);
}

void GtkShell::icon_loaded(GdkPixbuf* large, const GError* error) {
  // False covers both a failed drawing and a missing window; before this line runs, icon_set
  // answers nothing.
  icon_set_ = large && window_;
  if (!large) {
    rt::log_event(spdlog::level::warn, kTarget,
                  "failed to load the default window icon from the application icon resource",
                  {{"error", error ? error->message : "no image"}});
    return;
  }
  if (!window_) return;
  GList* list = nullptr;
  // Each list entry owns one reference: the 256 entry is the drawn picture with an extra
  // reference, the smaller ones are new scaled copies. One free call then releases them, and the
  // caller's own reference is untouched.
  for (int size : kIconSizes)
    list = g_list_append(list, size == kIconSizes[0] ? g_object_ref(large)
                                                     : gdk_pixbuf_scale_simple(
                                                           large, size, size, GDK_INTERP_BILINEAR));
  gtk_window_set_icon_list(GTK_WINDOW(window_), list);
  g_list_free_full(list, g_object_unref);
}

void GtkShell::after_first_paint(std::function<void()> work) {
  if (first_painted_) {
    // Posted, not called directly, so the work runs from the event loop after the caller has
    // returned.
    post(std::move(work));
    return;
  }
  // The first held work starts the timer, and one is enough: first_paint_done empties the list a
  // single time, and later work is posted instead.
  if (after_paint_.empty()) {
    struct Latest {
      GtkShell* self;
      std::shared_ptr<bool> alive;
    };
    // The last argument frees the record when the source is removed, whether or not the shell was
    // still alive.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kLatestPaintMs,
        [](gpointer p) -> gboolean {
          auto* latest = static_cast<Latest*>(p);
          if (*latest->alive) latest->self->first_paint_done();
          return G_SOURCE_REMOVE;
        },
        new Latest{this, alive_}, [](gpointer p) { delete static_cast<Latest*>(p); });
  }
  after_paint_.push_back(std::move(work));
}

// Reached from both the paint script and the timer; the first to arrive runs the held work and the
// other returns at once.
void GtkShell::first_paint_done() {
  if (first_painted_) return;
  first_painted_ = true;
  // The flag is set and the list moved out before the loop, so work that calls after_first_paint
  // itself is posted and does not grow a vector being walked.
  auto works = std::move(after_paint_);
  after_paint_.clear();
  for (auto& work : works) work();
}

void GtkShell::run() { gtk_main(); }
void GtkShell::quit() { gtk_main_quit(); }

// Wakes the event loop once per batch: three posts before the loop turns make one idle source, and
// a single drain runs all three in order.
void GtkShell::post(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  // Done outside the lock. The default priority replaces the lower one idle work usually has, so
  // posted work is not held back behind redraws.
  if (schedule)
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          static_cast<GtkShell*>(p)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and run without it, so work may call post without deadlock; what
    // it posts joins a later batch. Clearing scheduled_ in the same locked step means a post
    // arriving just afterwards schedules a new drain and is not stranded.
    batch.swap(queue_);
    scheduled_ = false;
  }
  for (auto& work : batch) {
    // A failing piece of work is logged and the rest of the batch still runs; the exception must
    // not reach GLib's C code either.
    try {
      work();
    } catch (const std::exception& e) {
      rt::log_event(spdlog::level::err, kTarget, "work posted to the window thread failed",
                    {{"error", e.what()}});
    }
  }
}

bool GtkShell::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

void GtkShell::show() {
  if (window_) gtk_widget_show_all(window_);
}
void GtkShell::hide() {
  if (window_) gtk_widget_hide(window_);
}
void GtkShell::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}
void GtkShell::focus() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}
void GtkShell::minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}
void GtkShell::toggle_maximize() {
  if (!window_) return;
  if (is_maximized())
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}
// The request comes from a page message and carries no mouse event, so the pointer's position is
// asked of the display. Without a pointer device nothing happens.
void GtkShell::start_dragging() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the primary one; the current-time constant stands in for the event time that is
  // not at hand.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}
bool GtkShell::is_visible() const { return window_ && gtk_widget_get_visible(window_); }
// GtkWindow has no getter for this, so the answer is the state last noted by Impl::state_event,
// and false before the first such event.
bool GtkShell::is_minimized() const { return window_state_ & GDK_WINDOW_STATE_ICONIFIED; }
bool GtkShell::is_maximized() const {
  return window_ && gtk_window_is_maximized(GTK_WINDOW(window_));
}
void GtkShell::reload() {
  // Cleared here because the load-started signal comes later; wait_loaded called straight after
  // would otherwise return for the old page.
  loaded_ = false;
  if (view_) webkit_web_view_reload(view_);
}

std::string GtkShell::current_uri() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

// No callback is given, so the script's result and any error it raises are not reported.
void GtkShell::run_script(const std::string& script) {
  if (view_)
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Nothing means no view or a time-out. A script that fails is answered with a text starting
// "error: ", so tests can tell the two apart.
std::optional<std::string> GtkShell::call_in_page(const std::string& body, int bound_ms) {
  if (!view_) return std::nullopt;
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  };
  auto out = std::make_shared<Out>();
  // On a time-out this function returns while the call is still pending. The callback's own share
  // keeps Out valid for a late answer, and the callback deletes that share.
  auto* keep = new std::shared_ptr<Out>(out);
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* keep = static_cast<std::shared_ptr<Out>*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (v) {
          char* json = jsc_value_to_json(v, 0);
          (*keep)->value = json ? json : "null";
          g_free(json);
          g_object_unref(v);
        } else {
          (*keep)->value = std::string("error: ") + (error ? error->message : "");
          if (error) g_error_free(error);
        }
        (*keep)->done = true;
        delete keep;
      },
      keep);
  // The monotonic clock counts microseconds: a bound of 200 ms adds 200000.
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(bound_ms) * 1000;
  // Iterates without blocking and sleeps 1 ms when idle, so the deadline is noticed even when no
  // event arrives.
  while (!out->done && g_get_monotonic_time() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  return out->done ? out->value : std::nullopt;
}

// Returns at once when the page is already loaded; otherwise the event loop must turn here,
// because load_changed is what sets the flag.
bool GtkShell::wait_loaded(int bound_ms) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(bound_ms) * 1000;
  while (!loaded_ && g_get_monotonic_time() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  return loaded_;
}

void GtkShell::spin(int ms) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
  while (g_get_monotonic_time() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
}

// Bridge::send calls this from posted work, so the script is started on the UI thread.
void GtkShell::deliver(const PageMessage& m) { run_script(page_script(m)); }

}  // namespace vantrel::shell
