#include "camera/gst_backend.h"

#include <fcntl.h>
#include <glob.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include "camera/device_props.h"
#include "camera/source_format.h"
#include "core/log.h"
#include "core/settings.h"

namespace barkline::camera {

namespace {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using DevicePtr = std::unique_ptr<GstDevice, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
struct MessageUnref {
  void operator()(GstMessage* m) const {
    if (m) gst_message_unref(m);
  }
};
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;

// The elements every session needs.
constexpr const char* kNeeded[] = {"capsfilter", "jpegdec", "videoconvert",
                                   "videoscale", "jpegenc", "appsink"};

// Frames leave the pipeline in this form: 640x480 with square pixels, so a
// 16:9 camera gets bars rather than a squashed picture.
constexpr const char* kOutputCaps =
    "video/x-raw,format=I420,width=640,height=480,pixel-aspect-ratio=1/1";

}  // namespace

// Which provider a device comes from, in the order of preference when one
// camera is listed by several: v4l2 gives the richest formats and opens the
// node directly; libcamera and PipeWire serve the cameras v4l2 cannot.
enum class Provider { v4l2, libcamera, pipewire };

namespace {

Provider provider_of(GstDevice* device) {
  const std::string type = G_OBJECT_TYPE_NAME(device);
  if (type.find("Libcamera") != std::string::npos) return Provider::libcamera;
  if (type.find("PipeWire") != std::string::npos || type.find("Pipewire") != std::string::npos)
    return Provider::pipewire;
  return Provider::v4l2;
}

// A libcamera id of a UVC camera ends in its USB vendor and product
// ("…-2.4:1.0-046d:0825"); such a camera is a v4l2 device as well.
bool libcamera_uvc_id(const std::string& id) {
  static const std::regex uvc(R"(-[0-9a-fA-F]{4}:[0-9a-fA-F]{4}$)");
  return std::regex_search(id, uvc);
}

DeviceProperties properties_of(GstDevice* device) {
  DeviceProperties out;
  GstStructure* s = gst_device_get_properties(device);
  if (!s) return out;
  gst_structure_foreach(
      s,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        auto* props = static_cast<DeviceProperties*>(data);
        try {
          if (G_VALUE_HOLDS_STRING(value)) {
            if (const char* v = g_value_get_string(value)) (*props)[g_quark_to_string(field)] = v;
          } else if (gchar* v = gst_value_serialize(value)) {
            (*props)[g_quark_to_string(field)] = v;
            g_free(v);
          }
        } catch (...) {
          return FALSE;
        }
        return TRUE;
      },
      &out);
  gst_structure_free(s);
  return out;
}

std::string caps_text(GstDevice* device) {
  CapsPtr caps(gst_device_get_caps(device));
  if (!caps) return {};
  gchar* text = gst_caps_to_string(caps.get());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

struct GstCameraBackend::Listed {
  CameraDescriptor camera;
  DeviceProperties props;
  std::string caps;
  Provider provider = Provider::v4l2;
  DevicePtr device;
};

namespace {

using Listed = GstCameraBackend::Listed;

// Every video source the providers report, with a uid each; one entry per
// camera function even when several providers list it. A device without a
// name or an identifier is left out.
std::vector<std::shared_ptr<const Listed>> describe(GList* devices) {
  std::vector<std::shared_ptr<Listed>> all;
  for (GList* l = devices; l; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    auto item = std::make_shared<Listed>();
    gchar* name = gst_device_get_display_name(device);
    if (name) {
      item->camera.name = name;
      g_free(name);
    }
    item->provider = provider_of(device);
    item->props = normalised(properties_of(device));
    if (item->provider == Provider::libcamera) {
      if (libcamera_uvc_id(item->camera.name)) continue;
      item->camera.uid = "libcamera:" + item->camera.name;
    } else {
      item->camera.uid = uid_from_properties(item->props);
    }
    if (item->camera.name.empty() || item->camera.uid.empty()) continue;
    item->caps = caps_text(device);
    const bool builtin = item->provider == Provider::libcamera ||
                         item->camera.uid.rfind("libcamera:", 0) == 0 || fixed_device(item->props);
    item->camera.type = builtin ? "BuiltInWideAngleCamera" : "External";
    // Grey-only or nothing readable: not a camera to pick by default.
    const SourceFormat format = choose_source_format(item->caps, 1.0, true);
    item->camera.single_channel = single_channel_only(item->caps) || !format.usable;
    item->device.reset(GST_DEVICE(gst_object_ref(device)));
    all.push_back(std::move(item));
  }

  std::vector<std::shared_ptr<const Listed>> out;
  std::map<std::string, std::size_t> at;  // uid -> index in out
  for (auto& item : all) {
    auto seen = at.find(item->camera.uid);
    if (seen != at.end()) {
      const Listed& first = *out[seen->second];
      if (first.provider != item->provider) {
        // One camera through two providers: keep the preferred one, in place.
        if (item->provider < first.provider) out[seen->second] = item;
        continue;
      }
      // Two devices of one provider that look alike: tell them apart by node.
      auto node = item->props.find("device.path");
      if (node == item->props.end()) continue;
      item->camera.uid += "@" + node->second;
      if (at.count(item->camera.uid)) continue;
    }
    at[item->camera.uid] = out.size();
    out.push_back(std::move(item));
  }
  return out;
}

// Counts the monitor's device messages, so the list is rebuilt only after
// one, and drops them: nobody else reads that bus.
GstBusSyncReply on_device_message(GstBus*, GstMessage* msg, gpointer data) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_DEVICE_ADDED:
    case GST_MESSAGE_DEVICE_REMOVED:
    case GST_MESSAGE_DEVICE_CHANGED:
      ++*static_cast<std::atomic<std::uint64_t>*>(data);
      break;
    default:
      break;
  }
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// The first error of a session, as the bus gave it.
struct BusError {
  GQuark domain = 0;
  int code = 0;
  std::string message, debug;
};

// How an error before the first picture ends an open; nothing when it has no
// meaning of its own (the caller reports it as it stands). Busy and access
// are recognised in the system error text v4l2 adds as well as by code,
// since a driver may refuse the open itself with EBUSY or EACCES.
std::optional<SessionOpen::Outcome> classify(const BusError& e) {
  using O = SessionOpen::Outcome;
  auto says = [&](int err) { return e.debug.find(g_strerror(err)) != std::string::npos; };
  if (e.domain == GST_RESOURCE_ERROR) {
    if (e.code == GST_RESOURCE_ERROR_BUSY || says(EBUSY)) return O::busy;
    if (e.code == GST_RESOURCE_ERROR_NOT_AUTHORIZED || says(EACCES) || says(EPERM))
      return O::refused;
    switch (e.code) {
      case GST_RESOURCE_ERROR_NOT_FOUND:
        return O::not_found;
      case GST_RESOURCE_ERROR_OPEN_READ:
      case GST_RESOURCE_ERROR_OPEN_WRITE:
      case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
        return O::refused;
      case GST_RESOURCE_ERROR_SETTINGS:
        return O::unusable;
      default:
        return std::nullopt;
    }
  }
  if (e.domain == GST_STREAM_ERROR) {
    switch (e.code) {
      case GST_STREAM_ERROR_NOT_IMPLEMENTED:
      case GST_STREAM_ERROR_TYPE_NOT_FOUND:
      case GST_STREAM_ERROR_WRONG_TYPE:
      case GST_STREAM_ERROR_CODEC_NOT_FOUND:
      case GST_STREAM_ERROR_DECODE:
      case GST_STREAM_ERROR_FORMAT:
        return O::unusable;
      default:
        // A source that cannot agree a format stops with "not-negotiated".
        if (e.debug.find("not-negotiated") != std::string::npos) return O::unusable;
        return std::nullopt;
    }
  }
  if (e.domain == GST_CORE_ERROR &&
      (e.code == GST_CORE_ERROR_NEGOTIATION || e.code == GST_CORE_ERROR_CAPS ||
       e.code == GST_CORE_ERROR_MISSING_PLUGIN))
    return O::unusable;
  return std::nullopt;
}

GstElement* make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) throw std::runtime_error(std::string("cannot make GStreamer element ") + factory);
  return e;
}

// The best-ranked installed decoder for H.264; empty when there is none.
std::string find_h264_decoder() {
  GstElementFactory* parser = gst_element_factory_find("h264parse");
  if (!parser) return {};
  gst_object_unref(parser);
  GList* decoders = gst_element_factory_list_get_elements(
      GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_MARGINAL);
  CapsPtr h264(gst_caps_from_string("video/x-h264"));
  GList* fit = gst_element_factory_list_filter(decoders, h264.get(), GST_PAD_SINK, FALSE);
  fit = g_list_sort(fit, gst_plugin_feature_rank_compare_func);
  std::string name;
  if (fit) name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(fit->data));
  gst_plugin_feature_list_free(fit);
  gst_plugin_feature_list_free(decoders);
  return name;
}

// One pipeline: the device's own source element, a capsfilter asking for the
// chosen format, a decoder where that format needs one, then convert/scale
// to 640x480, jpegenc and an appsink whose callback hands the JPEG on, all on
// the source's streaming thread. A buffer probe keeps CAMERA_HZ frames a
// second and drops the rest before any conversion (after the decoder for
// H.264, whose frames depend on the ones before).
class GstSession final : public CameraSession {
 public:
  GstSession(double hz, JpegHandler handler) : throttle_(hz), handler_(std::move(handler)) {}

  ~GstSession() override {
    if (!pipeline_) return;
    // Joins the streaming thread, so no frame is handled after this.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    BusPtr bus(gst_element_get_bus(pipeline_.get()));
    if (bus) gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }

  // Starts the pipeline and waits for its outcome: the first picture
  // (handed on already), or an error on the bus, or nothing within `bound`.
  // An error without a meaning of its own is thrown.
  SessionOpen::Outcome build(GstDevice* device, const SourceFormat& format,
                             const std::string& h264_decoder, std::chrono::milliseconds bound) {
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("org.barkline.camera"))));
    GstBin* bin = GST_BIN(pipeline_.get());
    // Every message goes through on_message from the start, so an error
    // posted before, during or after the state change is never missed.
    BusPtr bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(bus.get(), &GstSession::on_message, this, nullptr);

    GstElement* source = gst_device_create_element(device, nullptr);
    if (!source) return SessionOpen::Outcome::refused;
    gst_bin_add(bin, source);

    std::vector<GstElement*> chain{source};
    auto add = [&](GstElement* e) {
      gst_bin_add(bin, e);
      chain.push_back(e);
      return e;
    };
    if (!format.caps.empty()) {
      CapsPtr caps(gst_caps_from_string(format.caps.c_str()));
      g_object_set(add(make("capsfilter")), "caps", caps.get(), nullptr);
    }
    GstElement* throttled = source;
    if (format.decode == SourceFormat::Decode::jpeg) add(make("jpegdec"));
    if (format.decode == SourceFormat::Decode::h264) {
      add(make("h264parse"));
      throttled = add(make(h264_decoder.c_str()));
    }
    add(make("videoconvert"));
    add(make("videoscale"));
    CapsPtr out_caps(gst_caps_from_string(kOutputCaps));
    g_object_set(add(make("capsfilter")), "caps", out_caps.get(), nullptr);
    g_object_set(add(make("jpegenc")), "quality",
                 static_cast<int>(std::lround(CAMERA_QUALITY * 100)), nullptr);
    GstElement* sink = add(make("appsink"));
    g_object_set(sink, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, "emit-signals", FALSE,
                 "enable-last-sample", FALSE, nullptr);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      if (!gst_element_link(chain[i], chain[i + 1])) return SessionOpen::Outcome::unusable;
    }

    PadPtr pad(gst_element_get_static_pad(throttled, "src"));
    if (!pad) throw std::runtime_error("the camera source has no src pad");
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &GstSession::on_buffer, this, nullptr);

    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &GstSession::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);

    const GstStateChangeReturn ret = gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    std::unique_lock lk(m_);
    // A failed state change has posted its error already (the handler runs
    // on the posting thread); otherwise the outcome may take a while.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    started_.wait_until(lk, deadline, [&] { return framed_ || error_; });
    if (framed_) return SessionOpen::Outcome::opened;
    if (error_) {
      if (auto outcome = classify(*error_)) return *outcome;
      throw std::runtime_error(error_->message);
    }
    if (ret == GST_STATE_CHANGE_FAILURE)
      throw std::runtime_error("the camera pipeline did not start");
    return SessionOpen::Outcome::no_frames;
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<GstSession*>(data);
    return self->throttle_.accept(std::chrono::steady_clock::now()) ? GST_PAD_PROBE_OK
                                                                    : GST_PAD_PROBE_DROP;
  }

  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<GstSession*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      try {
        self->handler_(std::span<const std::uint8_t>(map.data, map.size));
      } catch (const std::exception& e) {
        camera_log(std::string("frame error: ") + e.what());
      } catch (...) {
        camera_log("frame error: unknown failure");
      }
      gst_buffer_unmap(buffer, &map);
      // The picture has been handed on: the open has succeeded.
      if (!self->framed_flag_.exchange(true)) {
        std::lock_guard lk(self->m_);
        self->framed_ = true;
        self->started_.notify_all();
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // Keeps the first error of an open for build(); after a successful open,
  // logs the session's first error. Drops every message: nobody else reads
  // this bus.
  static GstBusSyncReply on_message(GstBus*, GstMessage* msg, gpointer data) {
    auto* self = static_cast<GstSession*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(msg, &err, &debug);
      try {
        std::lock_guard lk(self->m_);
        if (!self->framed_ && !self->error_) {
          self->error_ = BusError{err ? err->domain : 0, err ? err->code : 0,
                                  err ? err->message : "unknown", debug ? debug : ""};
          self->started_.notify_all();
        } else if (self->framed_ && !self->reported_) {
          self->reported_ = true;
          camera_log(std::string("session error: ") + (err ? err->message : "unknown"));
        }
      } catch (...) {
      }
      g_clear_error(&err);
      g_free(debug);
    }
    gst_message_unref(msg);  // dropping a message is the handler's to free
    return GST_BUS_DROP;
  }

  FrameThrottle throttle_;  // streaming thread only
  JpegHandler handler_;
  ElementPtr pipeline_;

  std::mutex m_;
  std::condition_variable started_;
  std::atomic<bool> framed_flag_{false};  // the streaming thread's cheap check
  bool framed_ = false;                   // under m_
  bool reported_ = false;                 // under m_
  std::optional<BusError> error_;         // under m_
};

}  // namespace

GstCameraBackend::GstCameraBackend(std::chrono::milliseconds first_frame_bound)
    : first_frame_bound_(first_frame_bound) {
  // libcamera logs its own start-up lines on stderr at every probe; only
  // its errors belong in our log. An owner's own setting wins. Set here,
  // before the thread below reads the environment.
  setenv("LIBCAMERA_LOG_LEVELS", "*:ERROR", 0);
  try {
    init_ = std::thread([this] { initialise(); });
  } catch (const std::system_error&) {
    initialise();  // no thread to spare: on the caller's
  }
}

bool GstCameraBackend::ready() const {
  std::lock_guard lk(init_mutex_);
  return initialised_;
}

void GstCameraBackend::wait_ready() const {
  std::unique_lock lk(init_mutex_);
  init_done_.wait(lk, [this] { return initialised_; });
}

void GstCameraBackend::initialise() {
  struct Done {
    GstCameraBackend& b;
    ~Done() {
      {
        std::lock_guard lk(b.init_mutex_);
        b.initialised_ = true;
      }
      b.init_done_.notify_all();
    }
  } done{*this};
  try {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      import_error_ = err ? err->message : "GStreamer could not be initialised";
      g_clear_error(&err);
      return;
    }
    gst_ready_ = true;

    // One monitor for the life of the backend. Every provider is shown: the
    // monitor would otherwise hide v4l2 behind libcamera or PipeWire, and the
    // listing settles duplicates itself.
    monitor_ = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor_, "Video/Source", nullptr);
    gst_device_monitor_set_show_all_devices(monitor_, TRUE);
    BusPtr bus(gst_device_monitor_get_bus(monitor_));
    gst_bus_set_sync_handler(bus.get(), &on_device_message, &changes_, nullptr);
    monitoring_ = gst_device_monitor_start(monitor_);

    h264_decoder_ = find_h264_decoder();
    for (const char* name : kNeeded) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) {
        import_error_ = std::string("GStreamer element ") + name + " is missing";
        return;
      }
      gst_object_unref(factory);
    }
    ok_ = true;
  } catch (const std::exception& e) {
    import_error_ = e.what();
  }
}

GstCameraBackend::~GstCameraBackend() {
  if (init_.joinable()) init_.join();
  if (!monitor_) return;
  if (monitoring_) gst_device_monitor_stop(monitor_);
  BusPtr bus(gst_device_monitor_get_bus(monitor_));
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  gst_object_unref(monitor_);
}

// The monitor's list, described again only after a device message (or at
// every call when the monitor could not start and each call probes).
std::vector<std::shared_ptr<const GstCameraBackend::Listed>> GstCameraBackend::listed() {
  wait_ready();
  if (!gst_ready_) return {};
  std::lock_guard lk(list_mutex_);
  const std::uint64_t changes = changes_.load();
  if (!monitoring_ || changes != cache_changes_) {
    GList* devices = gst_device_monitor_get_devices(monitor_);
    try {
      cache_ = describe(devices);
    } catch (...) {
      g_list_free_full(devices, gst_object_unref);
      throw;
    }
    g_list_free_full(devices, gst_object_unref);
    cache_changes_ = changes;
  }
  return cache_;
}

std::vector<CameraDescriptor> GstCameraBackend::list_devices() {
  std::vector<CameraDescriptor> out;
  try {
    for (const auto& item : listed()) out.push_back(item->camera);
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

int GstCameraBackend::authorization_status(MediaType media) {
  if (media == MediaType::audio) return 3;  // no access control for microphones here
  // Unreadable nodes never reach the device list, so look at /dev/video* too.
  std::set<std::string> nodes;
  for (const auto& item : listed()) {
    auto it = item->props.find("device.path");
    if (it != item->props.end()) nodes.insert(it->second);
  }
  glob_t g{};
  if (::glob("/dev/video*", 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) nodes.insert(g.gl_pathv[i]);
  }
  ::globfree(&g);

  bool denied = false, restricted = false, unknown = false;
  for (const auto& node : nodes) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return 3;
    }
    switch (access_status_for_errno(errno)) {
      case 2:
        denied = true;
        break;
      case 1:
        restricted = true;
        break;
      default:
        unknown = true;
    }
  }
  if (denied) return 2;
  if (restricted) return 1;
  if (unknown) return -1;
  return 3;
}

SessionOpen GstCameraBackend::open_session(const std::string& uid, double hz, JpegHandler on_jpeg) {
  wait_ready();
  if (!ok_) throw std::runtime_error(import_error_);
  SessionOpen result;
  auto devices = listed();
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const auto& l) { return l->camera.uid == uid; });
  if (it == devices.end()) {
    result.outcome = SessionOpen::Outcome::not_found;
    return result;
  }
  const Listed& item = **it;
  result.device = item.camera;
  const SourceFormat format = choose_source_format(item.caps, hz, !h264_decoder_.empty());
  if (!format.usable) {
    result.outcome = SessionOpen::Outcome::unusable;
    return result;
  }
  auto session = std::make_unique<GstSession>(hz, std::move(on_jpeg));
  result.outcome = session->build(item.device.get(), format, h264_decoder_, first_frame_bound_);
  if (result.outcome == SessionOpen::Outcome::opened) result.session = std::move(session);
  return result;
}

}  // namespace barkline::camera
