// Linked into a test program whose stand-in listens on the fixed address: the whole program
// moves into a network namespace of its own before its first test.
#include <gtest/gtest.h>

#include "test-support/standin.h"

namespace vantrel::test_support {
namespace {

// Namespaces belong to threads: the move must happen on the main thread before any test starts a
// thread (a runtime's pool), or those threads would stay outside.
class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { enter_private_network(); }
};
const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

}  // namespace
}  // namespace vantrel::test_support
