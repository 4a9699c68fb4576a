// The camera listing as the API writes it: key order, a null current camera.
#include <gtest/gtest.h>

#include "http/camera_json.h"

using namespace barkline;
using namespace barkline::camera;

TEST(CameraJson, ListingInTheApiShape) {
  const CameraDescriptor usb{.name = "USB Camera", .type = "External", .uid = "u"};
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(http::camera_json(usb).dump(), R"({"name":"USB Camera","type":"External","uid":"u"})");

  const CameraDescriptor built_in{
      .name = "Built-in Camera", .type = "BuiltInWideAngleCamera", .uid = "cam-1"};
  // Without a current camera the key stays and holds null, the name is still sent, and no cameras
  // give an empty array.
  EXPECT_EQ(http::camera_listing_json({std::nullopt, "camera", {}}).dump(),
            R"({"current":null,"currentName":"camera","cameras":[]})");
  // The current field carries the uid, not the name, and the cameras keep the order they were
  // given in.
  EXPECT_EQ(http::camera_listing_json({"cam-1", "Built-in Camera", {built_in, usb}}).dump(),
            R"({"current":"cam-1","currentName":"Built-in Camera","cameras":[)"
            R"({"name":"Built-in Camera","type":"BuiltInWideAngleCamera","uid":"cam-1"},)"
            R"({"name":"USB Camera","type":"External","uid":"u"}]})");
}
