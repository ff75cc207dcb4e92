// Shared by this module's GStreamer translation units only.
#pragma once

#include <gst/gst.h>

namespace gripton_remote_control::video_translator::gstreamer::internal {

// gst_init, once per process; every entry point calls it first.
void EnsureGstInit();

// The main context that MainLoop runs; every bus watch of this module is
// attached to it. Made on first use and kept for the life of the process.
GMainContext* LoopContext();

// Attaches a watch of `bus` to LoopContext(); the caller destroys and
// releases the returned source when the watch is to end.
GSource* AddBusWatch(GstBus* bus, GstBusFunc func, gpointer data);

}  // namespace gripton_remote_control::video_translator::gstreamer::internal
