// FenrowApp on a fake toolkit: the menu, its titles and actions, and the
// timers, ticked by hand.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <stdexcept>

#include "fake_toolkit.h"
#include "menubar/fenrow_app.h"
#include "temp_dir.h"

using barkline::camera::CameraDescriptor;
using barkline::camera::CameraListing;
using barkline::menubar::AppServices;
using barkline::menubar::FenrowApp;

namespace {

// Both end in a slash: the tests compare whole URLs and append paths such as ".barkline/enter"
// directly.
const std::string kLocal = "http://127.0.0.1:8765/";
const std::string kPublic = "https://rex.relay.example/";

// The service as the shell sees it, with every value set by the test.
struct World {
  bool capturing = true;
  bool enabled = false;
  bool connected = false;
  std::optional<std::string> code;
  CameraListing cameras;
  std::vector<std::string> selected;
  std::vector<std::string> capture_calls;
  std::deque<std::function<void()>> background;  // run when the test says
  int servers = 0;
  TempDir dir;
  std::optional<std::string> public_url;
  std::string version = "1.4.2";

  // LABEL, PUBLIC_URL and the icon path are copied here, so public_url must be set before this
  // call. The lambdas read the fields each time they are called, so a later change to capturing or
  // code is seen at the next refresh. They hold a pointer to this World, which therefore has to
  // outlive the app and stay where it is.
  AppServices services() {
    AppServices s;
    s.LOCAL_URL = kLocal;
    s.MENUBAR_ICON = dir.path / "menubar.png";
    s.LABEL = "Rex";
    s.PUBLIC_URL = public_url;
    s.app_version = [this] { return version; };
    s.is_capturing = [this] { return capturing; };
    s.start_capture = [this] {
      capture_calls.push_back("start");
      capturing = true;
    };
    s.stop_capture = [this] {
      capture_calls.push_back("stop");
      capturing = false;
    };
    s.list_cameras = [this] { return cameras; };
    s.select_camera = [this](const std::string& uid) { selected.push_back(uid); };
    s.share_code = [this] { return code; };
    s.tunnel_enabled = [this] { return enabled; };
    s.tunnel_connected = [this] { return connected; };
    s.run_server = [this] { ++servers; };
    // Work is queued instead of run, which lets a test look at the menu between the user's choice
    // and its effect.
    s.in_background = [this](std::function<void()> w) { background.push_back(std::move(w)); };
    return s;
  }
  void run_background() {
    while (!background.empty()) {
      auto w = std::move(background.front());
      // Taken off the queue before it runs, so work that queues more work does not disturb the
      // entry being run; the loop then picks up the addition too.
      background.pop_front();
      w();
    }
  }
};

CameraDescriptor camera(const std::string& name, const std::string& uid) {
  return {.name = name, .type = "External", .uid = uid};
}

// The check marks of a submenu from top to bottom, 1 for a marked row: {0, 1, 0} means the second
// of three is marked.
std::vector<int> marks(const menubar_test::Item& submenu) {
  std::vector<int> out;
  for (auto& c : submenu.children) out.push_back(c->state());
  return out;
}

// Rows of the menu, as the construction test lists them.
constexpr size_t kShareRow = 2, kCaptureRow = 3, kStatusRow = 8;

menubar_test::Item& item_at(const menubar_test::Toolkit& tk, size_t row) {
  // The row must hold an item: at() gives null for a separator, and that would be dereferenced
  // here.
  return *tk.at(row);
}

// The timer that opens the live view after launch (every 1.5 s until it has).
menubar_test::FakeTimer& launch_open_timer(const menubar_test::Toolkit& tk) {
  for (auto* t : tk.timers)
    if (t->period == 1.5) return *t;
  throw std::runtime_error("no launch-open timer");
}

menubar_test::Item& child(const menubar_test::Item& submenu, size_t i) {
  return static_cast<menubar_test::Item&>(*submenu.children.at(i));
}

}  // namespace

TEST(FenrowApp, ConstructionBuildsTheMenuInOrderAndStartsTheServerAndTimers) {
  for (bool icon : {true, false}) {
    World w;
    // The file has to exist before the app is built, since the icon or the paw title is already
    // settled when the constructor returns. The icon path is set in both rounds; only the presence
    // of the file differs.
    if (icon) std::ofstream(w.dir.path / "menubar.png") << "png";
    menubar_test::Toolkit tk;
    FenrowApp app(tk, w.services());

    EXPECT_EQ(tk.app.name, "Barkline");
    EXPECT_EQ(tk.app.quit_title, "Quit Barkline");
    if (icon) {
      EXPECT_EQ(tk.app.icon, w.dir.path / "menubar.png");
      EXPECT_FALSE(tk.app.title);
    } else {
      EXPECT_FALSE(tk.app.icon);
      EXPECT_EQ(tk.app.title, "\xF0\x9F\x90\xBE");  // 🐾
    }

    // Title and whether choosing it does something, top to bottom; "-" is
    // a separator. The toolkit adds the quit item after these.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Open live view", true},
        {"Copy live link", true},
        {"Share code: \xE2\x80\xA6", true},
        {"Stop", true},
        {"Camera", false},
        {"-", false},
        {"Barkline v1.4.2", false},
        {"Check for Updates\xE2\x80\xA6", true},
        {"Starting\xE2\x80\xA6", false},
        {"-", false},
    };
    ASSERT_EQ(tk.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      auto* item = tk.at(i);
      // A separator comes back as null and is compared as "-"; in the next check null counts as
      // having no action.
      EXPECT_EQ(item ? item->title() : "-", expected[i].first) << i;
      EXPECT_EQ(item && item->has_action(), expected[i].second) << i;
    }

    EXPECT_EQ(w.servers, 1);
    // Further timers are allowed, but the launch-open timer must be the first and already running.
    ASSERT_GE(tk.timers.size(), 1u);
    EXPECT_EQ(tk.timers[0]->period, 1.5);
    EXPECT_TRUE(tk.timers[0]->running());
    ASSERT_EQ(tk.operations.size(), 1u);
    EXPECT_EQ(tk.operations[0].first, 3.0);
    EXPECT_TRUE(tk.opened.empty());  // nothing opens before the first tick
  }
}

TEST(FenrowApp, CameraSubmenuMarksAndPicks) {
  World w;
  w.capturing = false;
  // In order: the current uid, the current name, the cameras. Set before the app is built, because
  // the submenu is checked without any refresh.
  w.cameras = {"usb-B",
               "Cam B",
               {camera("Cam A", "usb-A"), camera("Cam B", "usb-B"), camera("Cam C", "usb-C")}};
  menubar_test::Toolkit tk;
  FenrowApp app(tk, w.services());
  // Row 4 is "Camera" in the construction test's list.
  auto& sub = *tk.at(4);
  ASSERT_EQ(sub.children.size(), 3u);
  EXPECT_EQ(child(sub, 0).title(), "Cam A");
  EXPECT_EQ(child(sub, 2).title(), "Cam C");
  EXPECT_EQ(child(sub, 1).cam_uid, "usb-B");
  // The current uid is usb-B, the second row, so that row alone is marked.
  EXPECT_EQ(marks(sub), (std::vector<int>{0, 1, 0}));

  // Picking while capture is stopped still opens the camera.
  child(sub, 0).choose();
  EXPECT_EQ(w.selected, (std::vector<std::string>{"usb-A"}));
  // The mark moves with the choice itself; no refresh has run yet.
  EXPECT_EQ(marks(sub), (std::vector<int>{1, 0, 0}));
  child(sub, 2).choose();
  EXPECT_EQ(marks(sub), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(w.selected.back(), "usb-C");

  // A camera chosen elsewhere does not move the marks.
  w.cameras.current = "usb-A";
  tk.operations.at(0).second();  // the refresh every 3 s
  EXPECT_EQ(marks(sub), (std::vector<int>{0, 0, 1}));
}

TEST(FenrowApp, CameraSubmenuWithoutCameras) {
  {
    World w;
    menubar_test::Toolkit tk;
    FenrowApp app(tk, w.services());
    auto& sub = *tk.at(4);
    ASSERT_EQ(sub.children.size(), 1u);
    EXPECT_EQ(child(sub, 0).title(), "(no cameras found)");
    EXPECT_FALSE(child(sub, 0).has_action());
    // No camera at first: the current uid is absent and nothing is marked.
  }
  World w;
  // No current uid and an empty current name, but one camera present: it is listed and stays
  // unmarked.
  w.cameras = {std::nullopt, "", {camera("Cam A", "usb-A")}};
  menubar_test::Toolkit tk;
  FenrowApp app(tk, w.services());
  EXPECT_EQ(marks(*tk.at(4)), (std::vector<int>{0}));
}

// While a public URL is set and the tunnel is enabled but not connected, the timer waits, for 20
// ticks at most; tick 21, 31.5 s after launch at 1.5 s a tick, opens the public URL anyway. In the
// other cases there is nothing to wait for and tick 1 opens the page.
TEST(FenrowApp, LaunchOpenTimerOpensOnceAtTheRightTick) {
  struct Case {
    const char* what;
    std::optional<std::string> public_url;
    bool enabled;
    int connects_at;  // tick at which the tunnel reports connected; 0: never
    int opens_at;
    std::string url;
  };
  // An empty public URL counts as none, even with the tunnel connected. The last row connects at
  // tick 25, after the wait has run out, so it ends like the row that never connects.
  const Case cases[] = {
      {"no public URL", std::nullopt, true, 1, 1, kLocal},
      {"empty public URL", std::string(""), true, 1, 1, kLocal},
      {"tunnel not enabled", kPublic, false, 0, 1, kLocal},
      {"connected at once", kPublic, true, 1, 1, kPublic},
      {"connects at tick 7", kPublic, true, 7, 7, kPublic},
      {"never connects", kPublic, true, 0, 21, kPublic},
      {"connects too late", kPublic, true, 25, 21, kPublic},
  };
  for (const auto& c : cases) {
    World w;
    w.public_url = c.public_url;
    w.enabled = c.enabled;
    menubar_test::Toolkit tk;
    FenrowApp app(tk, w.services());
    auto& timer = launch_open_timer(tk);
    int opened_at = 0;
    // 40 ticks go well past the latest opening (21) and the latest connection (25), so a second
    // opening would show up.
    for (int tick = 1; tick <= 40; ++tick) {
      // Set before the tick so that the callback sees it. With connects_at 7 this is false for
      // ticks 1 to 6 and true from 7 on; with 0 it stays false.
      w.connected = c.connects_at && tick >= c.connects_at;
      timer.tick();
      if (tick < c.opens_at) {
        EXPECT_TRUE(tk.opened.empty()) << c.what << " tick " << tick;
        EXPECT_TRUE(timer.running()) << c.what;
      }
      if (!opened_at && !tk.opened.empty()) opened_at = tick;
    }
    // Comparing the whole list also proves that the page was opened once and not again by a later
    // tick.
    EXPECT_EQ(tk.opened, std::vector<std::string>{c.url}) << c.what;
    EXPECT_EQ(opened_at, c.opens_at) << c.what;
    EXPECT_FALSE(timer.running()) << c.what;
  }
}

TEST(FenrowApp, OpenViewAndCopyLinkUseThePublicUrlWhateverTheTunnel) {
  struct Case {
    std::optional<std::string> public_url;
    bool enabled;
    std::string url;
  };
  // The tunnel is never connected in these cases, since World starts with connected false; the
  // public URL is used all the same, unlike at launch, where the timer waits for the connection.
  for (const auto& c : {Case{kPublic, false, kPublic}, Case{kPublic, true, kPublic},
                        Case{std::nullopt, true, kLocal}, Case{std::string(""), false, kLocal}}) {
    World w;
    w.public_url = c.public_url;
    w.enabled = c.enabled;
    menubar_test::Toolkit tk;
    FenrowApp app(tk, w.services());
    tk.find("Open live view")->choose();
    EXPECT_EQ(tk.opened, std::vector<std::string>{c.url});
    app.reopen();  // a second launch asks for the same
    EXPECT_EQ(tk.opened.back(), c.url);
    tk.find("Copy live link")->choose();
    EXPECT_EQ(tk.clipboard, c.url);
  }
}

TEST(FenrowApp, OpenLiveViewUsesAFreshOwnerLinkAndCopyLinkThePlainUrl) {
  World w;
  w.public_url = kPublic;
  menubar_test::Toolkit tk;
  auto s = w.services();
  int minted = 0;
  // World leaves owner_link unset, so it is filled in before the services are handed over. The
  // number in each link tells a newly made one from one kept from an earlier opening.
  s.owner_link = [&]() -> std::optional<std::string> {
    ++minted;
    return std::string(kPublic) + ".barkline/enter#owner=link" + std::to_string(minted);
  };
  FenrowApp app(tk, std::move(s));
  tk.find("Open live view")->choose();
  app.reopen();
  EXPECT_EQ(tk.opened,
            (std::vector<std::string>{std::string(kPublic) + ".barkline/enter#owner=link1",
                                      std::string(kPublic) + ".barkline/enter#owner=link2"}));
  tk.find("Copy live link")->choose();
  EXPECT_EQ(tk.clipboard, kPublic);  // never a secret on the clipboard
  // One for the menu choice and one for reopen(); copying the link asked for none.
  EXPECT_EQ(minted, 2);
}

TEST(FenrowApp, WithoutAnOwnerKeyOpenLiveViewOpensThePublicUrl) {
  World w;
  w.public_url = kPublic;
  menubar_test::Toolkit tk;
  auto s = w.services();
  // The service is there but yields no link, which must lead to the plain public URL and not to an
  // empty one.
  s.owner_link = [] { return std::optional<std::string>(); };
  FenrowApp app(tk, std::move(s));
  tk.find("Open live view")->choose();
  EXPECT_EQ(tk.opened, std::vector<std::string>{kPublic});
}

TEST(FenrowApp, RefreshFollowsCaptureAndTunnel) {
  struct Case {
    bool capturing, enabled, connected;
    const char* capture_title;
    const char* status;
  };
  // Capture is looked at first, then enabled, then connected. So {false, true, true} reads as idle
  // although the tunnel is up, and {true, false, true} is local only because the tunnel is not
  // enabled.
  const Case cases[] = {
      {false, false, false, "Start recording", "Stopped \xE2\x80\x94 idle"},
      {false, true, true, "Start recording", "Stopped \xE2\x80\x94 idle"},
      {false, true, false, "Start recording", "Stopped \xE2\x80\x94 idle"},
      {true, false, false, "Stop", "Local only"},
      {true, false, true, "Stop", "Local only"},
      {true, true, true, "Stop", "Rex: online \xE2\x9C\x93"},
      {true, true, false, "Stop", "Rex: connecting\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    World w;
    menubar_test::Toolkit tk;
    FenrowApp app(tk, w.services());
    // Changed after construction, so the titles below can only be right if the refresh asks the
    // services again.
    w.capturing = c.capturing;
    w.enabled = c.enabled;
    w.connected = c.connected;
    tk.operations[0].second();  // the 3 s tick
    EXPECT_EQ(item_at(tk, kCaptureRow).title(), c.capture_title)
        << c.capturing << c.enabled << c.connected;
    EXPECT_EQ(item_at(tk, kStatusRow).title(), c.status) << c.capturing << c.enabled << c.connected;
  }
}

TEST(FenrowApp, CopiesNotifyOnlyWhenTheClipboardTookTheText) {
  struct Case {
    bool clipboard_works;
    std::optional<std::string> code;
    size_t notes;
  };
  // Each case tries two copies, the link and then the code. Both succeed with a code and a working
  // clipboard (2 notes); a clipboard that fails gives 0; an empty or absent code leaves just the
  // link's note (1).
  for (const auto& c : {Case{true, "K7Q-2MX", 2}, Case{false, "K7Q-2MX", 0}, Case{true, "", 1},
                        Case{true, std::nullopt, 1}}) {
    World w;
    w.code = c.code;
    menubar_test::Toolkit tk;
    tk.clipboard_works = c.clipboard_works;
    FenrowApp app(tk, w.services());
    tk.find("Copy live link")->choose();
    item_at(tk, kShareRow).set_title("anything");  // the action does not depend on the title
    item_at(tk, kShareRow).choose();
    ASSERT_EQ(tk.notifications.size(), c.notes);
    if (c.notes >= 1) {
      EXPECT_EQ(tk.notifications[0],
                (std::vector<std::string>{"Barkline", "Live link copied", kLocal}));
    }
    if (c.notes == 2) {
      // The code was copied after the link and has replaced it.
      EXPECT_EQ(tk.clipboard, "K7Q-2MX");
      EXPECT_EQ(
          tk.notifications[1],
          (std::vector<std::string>{"Barkline", "Share code copied",
                                    "Give K7Q-2MX to a friend to add this camera to their view."}));
    } else if (c.clipboard_works) {
      EXPECT_EQ(tk.clipboard, kLocal);  // no code: nothing copied
    }
  }
}

TEST(FenrowApp, ShareCodeArrivingWhileRunningShowsAtTheNextRefresh) {
  World w;
  menubar_test::Toolkit tk;
  FenrowApp app(tk, w.services());
  // A copy of the 3 s operation, called by hand below; it must not be called once the app is gone.
  auto refresh = tk.operations[0].second;
  refresh();
  EXPECT_EQ(item_at(tk, kShareRow).title(), "Share code: \xE2\x80\xA6");
  // With no code yet the row keeps its action, but choosing it copies nothing and so gives no
  // notification.
  item_at(tk, kShareRow).choose();
  EXPECT_TRUE(tk.notifications.empty());

  w.code = "ZX4-9PD";  // the back-fill
  refresh();
  EXPECT_EQ(item_at(tk, kShareRow).title(), "Share code: ZX4-9PD");
  item_at(tk, kShareRow).choose();
  EXPECT_EQ(tk.clipboard, "ZX4-9PD");
  ASSERT_EQ(tk.notifications.size(), 1u);
  EXPECT_EQ(tk.notifications[0][1], "Share code copied");
}

TEST(FenrowApp, ToggleCaptureRunsInTheBackgroundAndTitlesFollow) {
  World w;
  menubar_test::Toolkit tk;
  FenrowApp app(tk, w.services());
  auto& item = item_at(tk, kCaptureRow);
  auto refresh = tk.operations[0].second;

  // World starts out capturing, so the first choice is a stop.
  item.choose();
  EXPECT_EQ(item.title(), "Stopping\xE2\x80\xA6");
  EXPECT_TRUE(w.capture_calls.empty());  // the action returns before the stop runs
  ASSERT_EQ(w.background.size(), 1u);
  w.run_background();
  EXPECT_EQ(w.capture_calls, std::vector<std::string>{"stop"});
  // The action sets the passing title, and the refresh replaces it with the settled one after
  // reading the capture flag.
  refresh();
  EXPECT_EQ(item.title(), "Start recording");

  item.choose();
  EXPECT_EQ(item.title(), "Starting\xE2\x80\xA6");
  w.run_background();
  refresh();
  EXPECT_EQ(item.title(), "Stop");

  // Chosen again while it reads "Stopping…": the stop has already cleared
  // the capture flag, so this choice starts capture again.
  item.choose();
  w.capturing = false;  // what the stop does first
  item.choose();
  EXPECT_EQ(item.title(), "Starting\xE2\x80\xA6");
  w.run_background();
  // The last two entries come from one run_background(): the stop and the start were both queued
  // by then and ran in the order chosen.
  EXPECT_EQ(w.capture_calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));
}

namespace {

// Titles and messages are plain text; each place gets its own escape: a menu
// label reads underscores as access keys, a notification body reads markup.
TEST(ToolkitText, EscapedForEachPlace) {
  using barkline::menubar::menu_label_text;
  using barkline::menubar::notification_body_text;
  struct Case {
    std::string text, label, body;
  };
  // Labels double each underscore and leave markup alone, so "__" becomes "____"; bodies do the
  // reverse. An ampersand is escaped even where it already begins an entity: "&amp;" becomes
  // "&amp;amp;", so the reader sees the text exactly as it was given.
  const Case cases[] = {
      {"Kitchen Cam", "Kitchen Cam", "Kitchen Cam"},
      {"Rex_cam: online", "Rex__cam: online", "Rex_cam: online"},
      {"__", "____", "__"},
      {"<b>Rex</b> & 'co' \"x\"", "<b>Rex</b> & 'co' \"x\"",
       "&lt;b&gt;Rex&lt;/b&gt; &amp; &apos;co&apos; &quot;x&quot;"},
      {"&amp;", "&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(menu_label_text(c.text), c.label);
    EXPECT_EQ(notification_body_text(c.text), c.body);
  }
}

}  // namespace
