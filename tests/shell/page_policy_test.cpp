// The page in a real WebKitGTK view, served by the window's own URI scheme handler: its scripts
// and style sheet load under the page's Content-Security-Policy, an injected inline script does
// not run, and style attributes (the editor's formatting) still apply. Needs a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "shell/page_scheme.hpp"

namespace {

// Runs the main loop until `done()` or 30 seconds have passed; true when done.
template <class Done>
bool spin_until(Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class PagePolicy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    web_ = webkit_web_context_new_ephemeral();
    ost::register_page_scheme(web_, files_);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, nullptr));
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool loaded = false;
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(view_, ost::kPageUri);
    ASSERT_TRUE(spin_until([&] { return loaded; })) << "the page did not load";
  }

  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(web_);
  }

  // Runs `body` as an async function in the page; its result (a string) or the error text.
  std::string call(const char* body) {
    std::optional<std::string> result;
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer out) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              res, &error);
          auto* r = static_cast<std::optional<std::string>*>(out);
          if (!v) {
            *r = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
          }
          gchar* s = jsc_value_to_string(v);
          *r = s;
          g_free(s);
          g_object_unref(v);
        },
        &result);
    if (!spin_until([&] { return result.has_value(); })) return "no answer";
    return *result;
  }

  ost::AssetTable files_ = ost::frontend_assets();
  WebKitWebContext* web_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(PagePolicy, ScriptsAndStyleSheetLoad) {
  // The selector's first entries are written by the scripts at load; the colours by style.css.
  const std::string expected =
      R"X(["function",["Ollama (Local)","🔴 QuantAI"],"rgb(30, 30, 46)","rgb(24, 24, 37)"])X";
  EXPECT_EQ(call("return JSON.stringify([typeof markdownToHtml, "
                 "Array.from(document.getElementById('ai-select').options, o => o.textContent), "
                 "getComputedStyle(document.body).backgroundColor, "
                 "getComputedStyle(document.getElementById('topbar')).backgroundColor])"),
            expected);
}

TEST_F(PagePolicy, InjectedInlineScriptDoesNotRun) {
  std::string r = call(R"JS(return new Promise(resolve => {
      document.addEventListener('securitypolicyviolation', e => {
        resolve(JSON.stringify([e.effectiveDirective.startsWith('script-src'), window.injected === undefined]));
      }, {once: true});
      const s = document.createElement('script');
      s.textContent = 'window.injected = 1';
      document.body.appendChild(s);
    });)JS");
  EXPECT_EQ(r, "[true,true]");
  EXPECT_EQ(call("return String(window.injected)"), "undefined");
}

TEST_F(PagePolicy, StyleAttributesOfTheEditorApply) {
  const char* paste = R"JS(
      const editor = document.getElementById('editor');
      document.getElementById('tab-editor').click();
      editor.innerHTML = '<p>x</p>';
      getSelection().selectAllChildren(editor.firstChild);
      document.execCommand('insertHTML', false, '<span style="color: rgb(200, 0, 0)">red</span>');
      return getComputedStyle(editor.querySelector('span')).color;)JS";
  EXPECT_EQ(call(paste), "rgb(200, 0, 0)");
}

}  // namespace
