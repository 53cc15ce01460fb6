#include "base/ConfigFolder.h"

#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

namespace {

using tidewarden::base::configFolder;
using tidewarden::test::ScopedEnv;

// Where the pairing store, the receiver's store and the update check's cache live: the XDG
// folder when it is set and not empty, else ~/.config; an empty HOME is not the root folder.
TEST(ConfigFolder, FollowsXdgThenHomeAndNeverTheRootFolder) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/tmp/tw-xdg", "/tmp/tw-home", "/tmp/tw-xdg/Tidewarden"},
        {"", "/tmp/tw-home", "/tmp/tw-home/.config/Tidewarden"},
        {nullptr, "/tmp/tw-home", "/tmp/tw-home/.config/Tidewarden"},
        {nullptr, "", "./.config/Tidewarden"},
        {nullptr, nullptr, "./.config/Tidewarden"},
    };
    for (const auto& c : cases) {
        const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(tidewarden::base::configFolder(), c.expected)
            << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
