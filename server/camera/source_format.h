#pragma once

#include <string>

namespace barkline::camera {

// What to ask of a camera, chosen from the formats it offers, cheapest first
// for a few pictures a second: MJPEG at a low frame rate (the USB link and
// the CPU carry little, and only kept frames get decoded), else raw at the
// lowest rate that gives 640x480, else H.264 when a decoder is installed.
struct SourceFormat {
  enum class Decode { none, jpeg, h264 };
  bool usable = false;
  std::string caps;  // for a capsfilter after the source; empty: what it gives
  Decode decode = Decode::none;
};

// `device_caps` as GStreamer writes caps; "" or "ANY" when the device does
// not say. Needs GStreamer initialised.
SourceFormat choose_source_format(const std::string& device_caps, double hz, bool h264_decoder);

// Every format offered has a single channel (GRAY8, GRAY16, …): an infrared
// node rather than a colour camera.
bool single_channel_only(const std::string& device_caps);

}  // namespace barkline::camera
