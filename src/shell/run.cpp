#include "shell/run.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/page_api.hpp"
#include "app/startup.hpp"
#include "common/json_text.hpp"
#include "shell/context.hpp"
#include "shell/page_scheme.hpp"
#include "shell/secrets.hpp"

namespace ost {
namespace {

constexpr const char* kHandler = "ostrelle";

// The Secret Service is spoken to from the GTK main thread only: requests made on any other
// thread are moved there (they are asynchronous and never wait on the main loop's work).
class MainLoopSecrets : public SecretStore {
 public:
  void get(const std::string& name, GetDone done) override {
    on_main([this, name, done = std::move(done)]() mutable { store_.get(name, std::move(done)); });
  }
  void set(const std::string& name, const std::string& value, SetDone done) override {
    on_main([this, name, value, done = std::move(done)]() mutable {
      store_.set(name, value, std::move(done));
    });
  }

 private:
  static void on_main(std::function<void()> work) {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
          (*work)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
  }
  SecretServiceStore store_;
};

// The page's calls leave the GTK main thread: the message handler only queues the message text,
// and this one thread answers the messages in the order they arrived, so that a synchronous
// command runs to its end before the next call starts, as the page expects. A command that waits
// on a peer holds the calls after it, never the window. Answers go back through the main loop.
class PageCallThread {
 public:
  using Reply = std::function<void(std::string)>;
  explicit PageCallThread(SecretStore& secrets) : secrets_(secrets) {
    std::thread([this] { loop(); }).detach();  // lives as long as the process
  }
  void post(std::string message, Reply reply) {
    std::lock_guard<std::mutex> l(m_);
    queue_.emplace_back(std::move(message), std::move(reply));
    cv_.notify_one();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "page-calls");
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [&] { return !queue_.empty(); });
      auto [message, reply] = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      handle_page_message(message, secrets_, [reply](const nlohmann::ordered_json& answer) {
        reply(json_text(answer));
      });
      l.lock();
    }
  }
  SecretStore& secrets_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Reply>> queue_;
};

struct Shell {
  explicit Shell(AppContext c) : context(std::move(c)) {}
  AppContext context;
  MainLoopSecrets secrets;
  PageCallThread calls{secrets};
};

// A reply to the page, sent from the GTK main thread whatever thread answered.
void reply_on_main(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string text;
  };
  auto* p = new Pending{reply, js, std::move(text)};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        JSCValue* v = jsc_value_new_string(p->js, p->text.c_str());
        webkit_script_message_reply_return_value(p->reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->js);
        return G_SOURCE_REMOVE;
      },
      p);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::string message;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    message = s;
    g_free(s);
  }
  shell->calls.post(std::move(message), [reply, js](std::string answer) {
    reply_on_main(reply, js, std::move(answer));
  });
  return TRUE;
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                            icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

[[noreturn]] void cannot_run(const std::string& why) {
  std::fprintf(stderr, "error while running the application: %s\n", why.c_str());
  std::exit(101);
}

}  // namespace

int run(int argc, char** argv) {
  prepare_startup();
  if (!gtk_init_check(&argc, &argv)) cannot_run("cannot open the display");

  auto* shell = new Shell{build_app_context(frontend_assets())};  // lives until exit
  const WindowConfig& wc = shell->context.windows.front();

  GdkPixbuf* icon = icon_pixbuf(shell->context.default_icon);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  register_page_scheme(web, shell->context.assets);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The global object is given to the program's own page only.
  const gchar* allow[] = {"ostrelle://*/*", nullptr};
  std::string script =
      page_api_script("(text) => window.webkit.messageHandlers.ostrelle.postMessage(text)");
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);
  g_signal_connect(content, "script-message-with-reply-received::ostrelle", G_CALLBACK(on_message),
                   shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(wc.width),
                              static_cast<int>(wc.height));
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
  if (wc.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_set_name(window, wc.label.c_str());
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPageUri);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}

}  // namespace ost
