/*
 * Gives GLib callbacks one shared context and one thread to run on. Bus watches and the loop meet
 * only through that context, so a source may be attached before the loop starts and waits there
 * until it runs. Destruction goes through the same context: a quit callback ends the loop, then
 * the thread is joined.
 */
#include "gripton_remote_control/video_translator/gstreamer/main_loop.h"

#include <mutex>
#include <thread>

#include "gripton_remote_control/video_translator/gstreamer/gst_internal.h"

namespace gripton_remote_control::video_translator::gstreamer {

namespace internal {

void EnsureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GMainContext* LoopContext() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

// The caller owns the returned reference, beside the one the context holds, and ends the watch
// with g_source_destroy and then g_source_unref.
GSource* AddBusWatch(GstBus* bus, GstBusFunc func, gpointer data) {
  GSource* source = gst_bus_create_watch(bus);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func)), data, nullptr);
  g_source_attach(source, LoopContext());
  return source;
}

}  // namespace internal

struct MainLoop::Impl {
  GMainLoop* loop = nullptr;
  std::thread thread;
};

MainLoop::MainLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MainLoop> MainLoop::Start() {
  auto impl = std::make_unique<Impl>();
  impl->loop = g_main_loop_new(internal::LoopContext(), FALSE);
  GMainLoop* loop = impl->loop;
  impl->thread = std::thread([loop] {
    internal::EnsureGstInit();
    // Code on this thread that attaches to the thread-default context then lands on this loop.
    g_main_context_push_thread_default(internal::LoopContext());
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(internal::LoopContext());
  });
  return std::unique_ptr<MainLoop>(new MainLoop(std::move(impl)));
}

MainLoop::~MainLoop() {
  // g_main_loop_run forgets a quit that came before it started, so the quit
  // runs on the loop itself.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(idle, internal::LoopContext());
  g_source_unref(idle);
  // The thread uses the raw loop pointer, so it must end before the unref.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
}

}  // namespace gripton_remote_control::video_translator::gstreamer
