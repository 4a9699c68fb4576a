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
#include <set>
#include <stdexcept>

#include "camera/device_props.h"
#include "core/log.h"
#include "core/settings.h"

namespace barkline {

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

// The elements after the source, in order.
constexpr const char* kNeeded[] = {"capsfilter", "jpegdec", "videoconvert",
                                   "videoscale", "jpegenc", "appsink"};

// Frames leave the pipeline in this form: 640x480 with square pixels, so a
// 16:9 camera gets bars rather than a squashed picture.
constexpr const char* kOutputCaps =
    "video/x-raw,format=I420,width=640,height=480,pixel-aspect-ratio=1/1";

struct Listed {
  CameraDescriptor camera;
  DeviceProperties props;
  DevicePtr device;
};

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

// Every video source the device providers report, with a uid each. A device
// without a name or an identifier is left out.
std::vector<Listed> enumerate() {
  std::vector<Listed> out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  GList* devices = gst_device_monitor_get_devices(monitor);
  std::set<std::string> uids;
  for (GList* l = devices; l; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    Listed item;
    gchar* name = gst_device_get_display_name(device);
    if (name) {
      item.camera.name = name;
      g_free(name);
    }
    item.props = properties_of(device);
    item.camera.uid = uid_from_properties(item.props);
    if (item.camera.name.empty() || item.camera.uid.empty()) continue;
    // Two identical cameras without serial numbers: tell them apart by node.
    if (uids.count(item.camera.uid)) {
      auto node = item.props.find("device.path");
      if (node == item.props.end()) continue;
      item.camera.uid += "@" + node->second;
    }
    uids.insert(item.camera.uid);
    item.camera.type = fixed_device(item.props) ? "BuiltInWideAngleCamera" : "External";
    item.device.reset(GST_DEVICE(gst_object_ref(device)));
    out.push_back(std::move(item));
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  return out;
}

// Errors that mean the device is there but will not open for us.
bool cannot_open(const GError* e) {
  if (!e || e->domain != GST_RESOURCE_ERROR) return false;
  switch (e->code) {
    case GST_RESOURCE_ERROR_NOT_FOUND:
    case GST_RESOURCE_ERROR_SETTINGS:
    case GST_RESOURCE_ERROR_OPEN_READ:
    case GST_RESOURCE_ERROR_OPEN_WRITE:
    case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
    case GST_RESOURCE_ERROR_BUSY:
    case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
      return true;
    default:
      return false;
  }
}

// What to ask of the source: 640x480 where the device offers it, raw before
// JPEG (JPEG needs decoding). Empty: take what it gives.
struct SourceFormat {
  std::string caps;
  bool jpeg = false;
};

SourceFormat source_format(GstDevice* device) {
  CapsPtr caps(gst_device_get_caps(device));
  if (!caps) return {};
  const SourceFormat choices[] = {{"video/x-raw,width=640,height=480", false},
                                  {"image/jpeg,width=640,height=480", true},
                                  {"video/x-raw", false},
                                  {"image/jpeg", true}};
  for (const auto& c : choices) {
    CapsPtr want(gst_caps_from_string(c.caps.c_str()));
    if (want && gst_caps_can_intersect(caps.get(), want.get())) return c;
  }
  return {};
}

GstElement* make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) throw std::runtime_error(std::string("cannot make GStreamer element ") + factory);
  return e;
}

// One pipeline: the device's source, a buffer probe that keeps CAMERA_HZ
// frames a second and drops the rest before any conversion, then
// convert/scale to 640x480, jpegenc and an appsink whose callback hands the
// JPEG on, all on the source's streaming thread.
class GstSession final : public CameraSession {
 public:
  enum class Start { running, refused };

  GstSession(double hz, JpegHandler handler) : throttle_(hz), handler_(std::move(handler)) {}

  ~GstSession() override {
    if (!pipeline_) return;
    // Joins the streaming thread, so no frame is handled after this.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    BusPtr bus(gst_element_get_bus(pipeline_.get()));
    if (bus) gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }

  Start build(GstDevice* device) {
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("org.barkline.camera"))));
    GstBin* bin = GST_BIN(pipeline_.get());

    GstElement* source = gst_device_create_element(device, nullptr);
    if (!source) return Start::refused;
    gst_bin_add(bin, source);

    std::vector<GstElement*> chain{source};
    auto add = [&](GstElement* e) {
      gst_bin_add(bin, e);
      chain.push_back(e);
      return e;
    };
    const SourceFormat format = source_format(device);
    if (!format.caps.empty()) {
      CapsPtr caps(gst_caps_from_string(format.caps.c_str()));
      g_object_set(add(make("capsfilter")), "caps", caps.get(), nullptr);
    }
    if (format.jpeg) add(make("jpegdec"));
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
      if (!gst_element_link(chain[i], chain[i + 1])) {
        throw std::runtime_error(std::string("cannot link ") + GST_ELEMENT_NAME(chain[i]) + " to " +
                                 GST_ELEMENT_NAME(chain[i + 1]));
      }
    }

    PadPtr pad(gst_element_get_static_pad(source, "src"));
    if (!pad) throw std::runtime_error("the camera source has no src pad");
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &GstSession::on_buffer, this, nullptr);

    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &GstSession::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);

    BusPtr bus(gst_element_get_bus(pipeline_.get()));
    GstStateChangeReturn ret = gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    if (ret != GST_STATE_CHANGE_FAILURE) {
      // Wait for the first frame, so a format the device rejects shows here.
      ret = gst_element_get_state(pipeline_.get(), nullptr, nullptr, 3 * GST_SECOND);
    }
    if (ret == GST_STATE_CHANGE_FAILURE) {
      MessagePtr msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
      GError* err = nullptr;
      if (msg) gst_message_parse_error(msg.get(), &err, nullptr);
      const bool refused = cannot_open(err);
      std::string text = err ? err->message : "the camera pipeline did not start";
      g_clear_error(&err);
      if (refused) return Start::refused;
      throw std::runtime_error(text);
    }
    // From now on nobody reads the bus: log the first error and drop all.
    gst_bus_set_sync_handler(bus.get(), &GstSession::on_message, this, nullptr);
    while (MessagePtr m{gst_bus_pop(bus.get())}) {
    }
    return Start::running;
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
        log_line(std::string("[camera] frame error: ") + e.what());
      } catch (...) {
        log_line("[camera] frame error: unknown failure");
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  static GstBusSyncReply on_message(GstBus*, GstMessage* msg, gpointer data) {
    auto* self = static_cast<GstSession*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && !self->reported_.exchange(true)) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      try {
        log_line(std::string("[camera] session error: ") + (err ? err->message : "unknown"));
      } catch (...) {
      }
      g_clear_error(&err);
    }
    gst_message_unref(msg);  // dropping a message is the handler's to free
    return GST_BUS_DROP;
  }

  FrameThrottle throttle_;  // streaming thread only
  JpegHandler handler_;
  ElementPtr pipeline_;
  std::atomic<bool> reported_{false};
};

}  // namespace

GstCameraBackend::GstCameraBackend() {
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    import_error_ = err ? err->message : "GStreamer could not be initialised";
    g_clear_error(&err);
    return;
  }
  gst_ready_ = true;
  for (const char* name : kNeeded) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) {
      import_error_ = std::string("GStreamer element ") + name + " is missing";
      return;
    }
    gst_object_unref(factory);
  }
  ok_ = true;
}

std::vector<CameraDescriptor> GstCameraBackend::list_devices() {
  std::vector<CameraDescriptor> out;
  if (!gst_ready_) return out;
  try {
    for (auto& item : enumerate()) out.push_back(std::move(item.camera));
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

int GstCameraBackend::authorization_status(MediaType media) {
  if (media == MediaType::audio) return 3;  // no access control for microphones here
  // Unreadable nodes never reach the device list, so look at /dev/video* too.
  std::set<std::string> nodes;
  if (gst_ready_) {
    for (auto& item : enumerate()) {
      auto it = item.props.find("device.path");
      if (it != item.props.end()) nodes.insert(it->second);
    }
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
  if (!ok_) throw std::runtime_error(import_error_);
  SessionOpen result;
  auto listed = enumerate();
  auto it = std::find_if(listed.begin(), listed.end(),
                         [&](const Listed& l) { return l.camera.uid == uid; });
  if (it == listed.end()) {
    result.outcome = SessionOpen::Outcome::not_found;
    return result;
  }
  result.device = it->camera;
  auto session = std::make_unique<GstSession>(hz, std::move(on_jpeg));
  if (session->build(it->device.get()) == GstSession::Start::refused) {
    result.outcome = SessionOpen::Outcome::refused;
    return result;
  }
  result.outcome = SessionOpen::Outcome::opened;
  result.session = std::move(session);
  return result;
}

}  // namespace barkline
