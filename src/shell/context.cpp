/*
 * Builds the application context with one default window, the built-in window icon bytes and the
 * given asset table, and can run that build on its own thread with an 8 MiB stack.
 * build_app_context passes the assets to the thread through a ContextJob on its own stack, joins
 * the thread, and ends the process with status 101 when the thread cannot start or the build
 * throws.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ost {

extern const unsigned char kWindowIcon[];
extern const std::size_t kWindowIconSize;

AppContext create_app_context(AssetTable assets) {
  AppContext c;
  c.windows.push_back(WindowConfig{});
  c.default_icon.rgba =
      std::string_view(reinterpret_cast<const char*>(kWindowIcon), kWindowIconSize);
  c.assets = std::move(assets);
  return c;
}

namespace {
struct ContextJob {
  AssetTable assets;
  std::optional<AppContext> context;
  // Set by the thread when the build threw; an empty context is treated the same way.
  bool failed = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(create_app_context(std::move(job->assets)));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}
}  // namespace

AppContext build_app_context(AssetTable assets) {
  ContextJob job{std::move(assets), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  int rc = pthread_create(&t, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(t, "app-context");
  // The thread writes into job, which lives on this stack, so job is read only after the join.
  pthread_join(t, nullptr);
  if (job.failed || !job.context) {
    std::fputs("the application context panicked while it was being created\n", stderr);
    // Unlike exit above, _Exit runs no atexit handlers or static destructors.
    std::_Exit(101);
  }
  return std::move(*job.context);
}

}  // namespace ost
