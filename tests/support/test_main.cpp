// main() of the GoogleTest programs that play the game through the simulated
// host. Every test starts on a freshly reset host, and after every test the
// host must hold no callback: one left registered would call into an object the
// test has destroyed, or pace the next test's presents.

#include <gtest/gtest.h>

#include "kadenzo_sim.h"

namespace {

class FreshHost : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { kadenzo_sim_reset(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        EXPECT_EQ(kadenzo_sim_registered(), 0) << "the test left a callback registered";
        kadenzo_sim_reset();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHost);
    return RUN_ALL_TESTS();
}
