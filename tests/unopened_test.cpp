#include <gtest/gtest.h>

#include "enrolink.h"
#include "fixture.h"

// Its own program: the port slot must still be empty, as in a host that
// forgot module_init.
namespace {

TEST(Unopened, CommandFailsWhenNoPortWasOpened) {
    // A fresh process: the port slot still holds no descriptor.
    StderrCapture capture;
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), -1); });
    EXPECT_EQ(capture.text(),
              "uart write failed with error Bad file descriptor\n56\nmodule_recv Error\n");
    EXPECT_LT(ms, 2000);
}

}  // namespace
