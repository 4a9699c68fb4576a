#pragma once

#include <string>
#include <string_view>

namespace barkline {

// `text` with every control character written as an escape: \n, \r, \t,
// \xNN for the other C0 controls and DEL, \u00NN for the C1 controls.
std::string escape_controls(std::string_view text);

// Writes one whole line ("[tag] message") to standard output in a single
// write, so lines from different threads never interleave. Control
// characters inside it are escaped, so the line stays one line.
void log_line(std::string_view line);

// One subsystem's lines: tunnel_log("connected") writes "[tunnel] connected".
class LogTag {
 public:
  explicit constexpr LogTag(std::string_view tag) : tag_(tag) {}
  void operator()(std::string_view message) const { log_line(line(message)); }
  // "[tag] message", for a line that is not written through log_line.
  std::string line(std::string_view message) const;

 private:
  std::string_view tag_;
};

// Every subsystem's tag, each spelled here only.
inline constexpr LogTag access_log{"access"};        // relayd: who is let in
inline constexpr LogTag archive_log{"archive"};      // past runs, compression, the disk budget
inline constexpr LogTag audio_log{"audio"};          // the microphone and the recording
inline constexpr LogTag camera_log{"camera"};        // the camera engine and its backend
inline constexpr LogTag capture_log{"capture"};      // starting and stopping capture
inline constexpr LogTag config_log{"config"};        // config.json and the settings
inline constexpr LogTag enroll_log{"enroll"};        // enrolment with the relay
inline constexpr LogTag fenrow_log{"fenrow"};        // the service as a whole
inline constexpr LogTag http_log{"http"};            // the HTTP server
inline constexpr LogTag menubar_log{"menubar"};      // the tray
inline constexpr LogTag reconcile_log{"reconcile"};  // relayd: sshd sessions against the keys
inline constexpr LogTag relay_log{"relay"};          // relayd's own service
inline constexpr LogTag tcc_log{"tcc"};              // camera and microphone access requests
inline constexpr LogTag tunnel_log{"tunnel"};        // the ssh tunnel to the relay
inline constexpr LogTag update_log{"update"};        // self-update
inline constexpr LogTag viewer_log{"viewer"};        // relayd: share-code viewers

}  // namespace barkline
