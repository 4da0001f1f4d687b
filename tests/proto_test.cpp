#include <gtest/gtest.h>

#include "qv_protobuf/torma_orn/v1/output.pb.h"

// The result message survives the wire form with its oneof intact.
TEST(Proto, OutputRoundTrip) {
  qv_protobuf::torma_orn::v1::TormaORNOutput out;
  out.mutable_error()->set_message("boom");
  out.mutable_error()->set_stacktrace("frame 1\nframe 2\n");
  std::string wire;
  ASSERT_TRUE(out.SerializeToString(&wire));
  qv_protobuf::torma_orn::v1::TormaORNOutput back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.result_case(), qv_protobuf::torma_orn::v1::TormaORNOutput::kError);
  EXPECT_EQ(back.error().message(), "boom");
  EXPECT_EQ(back.error().stacktrace(), "frame 1\nframe 2\n");
}
