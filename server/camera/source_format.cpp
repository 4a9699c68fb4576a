/*
 * Parses the caps string a device reports and boils it down to one fixed request, or to the answer
 * that nothing in it can be used. choose_source_format walks the caps entries, narrows the size
 * and frame rate of each through the helpers above it, and keeps the best by kind, then size, then
 * rate. single_channel_only reads the same kind of string on its own and answers a yes or no about
 * pixel formats. No state is kept between calls, but GStreamer must be initialised before either
 * parses caps.
 */
#include "camera/source_format.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace barkline::camera {

namespace {

// Gives back the one reference held on parsed caps, on every return path. Structures and values
// read from the caps are borrowed, so they must not outlive the CapsPtr.
struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

constexpr int kWidth = 640, kHeight = 480;

// A value of an int field that lies closest to `want`: the value itself, the
// nearest end of a range, or the nearest member of a list.
std::optional<int> nearest_int(const GValue* v, int want) {
  // An absent field gives no value, which the caller takes as "leave it out of the request".
  if (!v) return std::nullopt;
  if (G_VALUE_HOLDS_INT(v)) return g_value_get_int(v);
  if (GST_VALUE_HOLDS_INT_RANGE(v)) {
    const int lo = gst_value_get_int_range_min(v), hi = gst_value_get_int_range_max(v);
    // With 640 wanted, a range of 1 to 1920 gives 640 and one of 800 to 1920 gives 800.
    return want < lo ? lo : want > hi ? hi : want;
  }
  if (GST_VALUE_HOLDS_LIST(v)) {
    std::optional<int> best;
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      auto x = nearest_int(gst_value_list_get_value(v, i), want);
      // Nearest in either direction: for 640, a list of 320 and 800 gives 800. On a tie the
      // earlier member stays.
      if (x && (!best || std::abs(*x - want) < std::abs(*best - want))) best = x;
    }
    return best;
  }
  return std::nullopt;
}

double fraction(const GValue* v) {
  const int d = gst_value_get_fraction_denominator(v);
  return d ? static_cast<double>(gst_value_get_fraction_numerator(v)) / d : 0.0;
}

struct Rate {
  int num = 0, den = 1;
  double fps() const { return den ? static_cast<double>(num) / den : 0.0; }
};

// Flattens a framerate field into single candidates appended to `out`; lists are handled by
// recursion, so they may hold ranges.
void offered_rates(const GValue* v, double want, std::vector<Rate>& out) {
  if (!v) return;
  if (GST_VALUE_HOLDS_FRACTION(v)) {
    out.push_back({gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v)});
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
    const GValue* lo = gst_value_get_fraction_range_min(v);
    const GValue* hi = gst_value_get_fraction_range_max(v);
    out.push_back({gst_value_get_fraction_numerator(hi), gst_value_get_fraction_denominator(hi)});
    // A low end of zero is left out, as pick_rate would drop it anyway.
    if (fraction(lo) > 0)
      out.push_back({gst_value_get_fraction_numerator(lo), gst_value_get_fraction_denominator(lo)});
    // A whole rate inside the range that is just enough.
    const int whole = static_cast<int>(std::ceil(want));
    // For 4 wanted and a range of 0 to 30, the candidates are 30 and 4, and pick_rate takes 4. The
    // ends are excluded here because they are dealt with above.
    if (whole > fraction(lo) && whole < fraction(hi)) out.push_back({whole, 1});
  } else if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i)
      offered_rates(gst_value_list_get_value(v, i), want, out);
  }
}

// The lowest rate that still gives `want` frames a second, else the highest.
std::optional<Rate> pick_rate(const GValue* v, double want) {
  std::vector<Rate> rates;
  offered_rates(v, want, rates);
  std::optional<Rate> low_enough, highest;
  for (const auto& r : rates) {
    if (r.fps() <= 0) continue;
    // From 5, 15 and 30 with 8 wanted this settles on 15; with 60 wanted nothing qualifies and
    // `highest` gives 30.
    if (r.fps() >= want && (!low_enough || r.fps() < low_enough->fps())) low_enough = r;
    if (!highest || r.fps() > highest->fps()) highest = r;
  }
  return low_enough ? low_enough : highest;
}

// 0 for 640x480; then sizes above it, smallest first; then smaller ones,
// largest first.
double size_rank(int w, int h) {
  if (w == kWidth && h == kHeight) return 0;
  const double area = static_cast<double>(w) * h;
  // The scaled area keeps ordinary sizes just above 1: 1920x1080 ranks about 1.002. A size short
  // in only one dimension falls through to the smaller group, which starts at 2.
  if (w >= kWidth && h >= kHeight) return 1 + area / 1e9;
  return 2 + 1.0 / (1.0 + area);
}

bool grey_format(const char* f) {
  return f && g_str_has_prefix(f, "GRAY");
}

// Entries without features count as system memory; those tied to another memory type are passed
// over.
bool system_memory(GstCaps* caps, guint i) {
  GstCapsFeatures* f = gst_caps_get_features(caps, i);
  return !f || gst_caps_features_is_any(f) ||
         gst_caps_features_contains(f, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
}

}  // namespace

SourceFormat choose_source_format(const std::string& device_caps, double hz, bool h264_decoder) {
  SourceFormat out;
  if (device_caps.empty() || device_caps == "ANY") {
    out.usable = true;  // nothing known: take what the source gives
    return out;
  }
  CapsPtr caps(gst_caps_from_string(device_caps.c_str()));
  // Text that does not parse leaves `usable` false, unlike an empty description.
  if (!caps) return out;
  if (gst_caps_is_any(caps.get())) {
    out.usable = true;
    return out;
  }
  // Enough frames that the throttle keeps `hz` of them despite jitter.
  const double want = std::max(1.0, 2.0 * (hz > 0 ? hz : 1.0));

  struct Pick {
    int kind_rank;
    double size_rank;
    double fps;
    std::string caps;
    SourceFormat::Decode decode;
  };
  std::optional<Pick> best;
  for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
    // The request built below names no memory feature, so it could not stand for an entry that
    // needs one.
    if (!system_memory(caps.get(), i)) continue;
    const GstStructure* s = gst_caps_get_structure(caps.get(), i);
    const std::string name = gst_structure_get_name(s);
    int kind_rank;
    SourceFormat::Decode decode = SourceFormat::Decode::none;
    if (name == "image/jpeg") {
      kind_rank = 0;
      decode = SourceFormat::Decode::jpeg;
    } else if (name == "video/x-raw") {
      kind_rank = 1;
    } else if (name == "video/x-h264" && h264_decoder) {
      // Without a decoder, H.264 entries fall to the last branch and are skipped.
      kind_rank = 2;
      decode = SourceFormat::Decode::h264;
    } else {
      continue;
    }
    auto w = nearest_int(gst_structure_get_value(s, "width"), kWidth);
    auto h = nearest_int(gst_structure_get_value(s, "height"), kHeight);
    auto rate = pick_rate(gst_structure_get_value(s, "framerate"), want);

    GstStructure* ask = gst_structure_new_empty(name.c_str());
    const char* format = gst_structure_get_string(s, "format");
    // Only a single format is copied. A list yields null here and leaves the format open.
    if (format) gst_structure_set(ask, "format", G_TYPE_STRING, format, nullptr);
    // Width and height go in together or not at all.
    if (w && h) gst_structure_set(ask, "width", G_TYPE_INT, *w, "height", G_TYPE_INT, *h, nullptr);
    if (rate) gst_structure_set(ask, "framerate", GST_TYPE_FRACTION, rate->num, rate->den, nullptr);
    gchar* text = gst_structure_to_string(ask);
    gst_structure_free(ask);
    std::string ask_text = text ? text : "";
    g_free(text);
    // The serialised structure ends in a semicolon, which is dropped to leave a plain caps
    // description.
    if (!ask_text.empty() && ask_text.back() == ';') ask_text.pop_back();
    // An unknown size ranks 1.5, behind ordinary larger sizes but ahead of smaller ones. An
    // unknown rate sorts last among equals.
    Pick p{kind_rank, w && h ? size_rank(*w, *h) : 1.5,
           rate ? rate->fps() : std::numeric_limits<double>::max(), ask_text, decode};
    auto better = [&](const Pick& a, const Pick& b) {
      // Kind outweighs the rest, so JPEG at a poor size still beats raw at 640x480.
      if (a.kind_rank != b.kind_rank) return a.kind_rank < b.kind_rank;
      if (a.size_rank != b.size_rank) return a.size_rank < b.size_rank;
      return a.fps < b.fps;
    };
    // Full ties keep the entry the device listed first.
    if (!best || better(p, *best)) best = std::move(p);
  }
  if (!best) return out;
  out.usable = true;
  out.caps = best->caps;
  out.decode = best->decode;
  return out;
}

// One entry that is not raw, or whose format is missing or not grey, settles the answer as false,
// and so do unknown caps.
bool single_channel_only(const std::string& device_caps) {
  if (device_caps.empty() || device_caps == "ANY") return false;
  CapsPtr caps(gst_caps_from_string(device_caps.c_str()));
  if (!caps || gst_caps_is_any(caps.get()) || gst_caps_is_empty(caps.get())) return false;
  for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), i);
    if (!gst_structure_has_name(s, "video/x-raw")) return false;
    const GValue* v = gst_structure_get_value(s, "format");
    if (!v) return false;
    if (G_VALUE_HOLDS_STRING(v)) {
      if (!grey_format(g_value_get_string(v))) return false;
    } else if (GST_VALUE_HOLDS_LIST(v)) {
      for (guint k = 0; k < gst_value_list_get_size(v); ++k) {
        const GValue* f = gst_value_list_get_value(v, k);
        if (!G_VALUE_HOLDS_STRING(f) || !grey_format(g_value_get_string(f))) return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace barkline::camera
