// The editor in real windows on a private X server (Xvfb), embedded the way hosts embed a plug-in:
// a host that hides the window holding it (Ardour closes its plug-in windows so, and keeps the
// editor) leaves it neither painted nor refreshed, and it catches up once the window shows again.

#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "plugin/WindowVisibility.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace tidewarden::plugin;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A display of its own for the whole run; it ends with the process, after JUCE has closed its
// connection.
bool startDisplay() {
    static std::unique_ptr<tidewarden::test::ChildProcess> xvfb;
    for (int n = 90; n < 200; ++n) {
        if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        auto server = std::make_unique<tidewarden::test::ChildProcess>(
            "/usr/bin/Xvfb", std::vector<std::string>{":" + std::to_string(n), "-screen", "0", "800x600x24",
                                                      "-nolisten", "tcp", "-noreset"});
        const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
        for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
        if (!fs::exists(socket)) continue;  // taken meanwhile by another test: the next number
        const auto name = ":" + std::to_string(n);
        // The atoms a desktop's window manager and toolkits bring with them: JUCE looks up rather
        // than creates these, and a bare server has none of them. (-noreset keeps them after this
        // connection closes.)
        ::Display* display = XOpenDisplay(name.c_str());
        if (display == nullptr) return false;
        for (const char* atom : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                 "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"})
            XInternAtom(display, atom, False);
        XCloseDisplay(display);
        ::setenv("DISPLAY", name.c_str(), 1);
        xvfb = std::move(server);
        return true;
    }
    return false;
}

}  // namespace

// JUCE's own step of its message loop (what a host's loop runs): this build permits no modal
// loops, so the timers and window events are dispatched here one by one.
namespace juce::detail {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace {

// The display comes first: JUCE opens its connection as it starts, from DISPLAY. Then this thread
// becomes the message thread for the whole run.
bool displayStarted = false;

class DisplayAndJuce : public ::testing::Environment {
public:
    void SetUp() override {
        displayStarted = startDisplay();
        juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { juce_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayAndJuce);

// This thread is the message thread: runs its loop for `time`, as a host's would.
void pump(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end)
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(2ms);
}

// A host's window: a top-level window of its own that the plug-in's view is put into.
struct HostWindow : juce::Component {
    HostWindow() {
        setSize(500, 600);
        addToDesktop(0);
        setVisible(true);
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkgrey); }
};

class EditorWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(displayStarted) << "Xvfb did not start"; }

    tidewarden::test::TempDir temp;
    tidewarden::test::ConfigHome configHome{temp.path()};
    const tidewarden::test::ScopedEnv noUpdates{"TIDEWARDEN_UPDATE_URL", "off"};
    const tidewarden::test::ScopedEnv noSoundServer{
        "PULSE_SERVER", ("unix:" + (fs::path(temp.path()) / "no-sound-server").string()).c_str()};
};

TEST_F(EditorWindow, TheWindowSystemSaysWhenTheWindowHoldingAComponentIsHidden) {
    juce::Component loose;
    loose.setSize(100, 100);
    EXPECT_FALSE(windowIsViewable(loose)) << "a component on no window";

    HostWindow host;
    juce::Component view;
    view.setSize(200, 100);
    view.addToDesktop(0, host.getWindowHandle());
    view.setVisible(true);
    pump(300ms);
    EXPECT_TRUE(windowIsViewable(view));
    host.setVisible(false);
    pump(100ms);
    EXPECT_FALSE(windowIsViewable(view)) << "its own window is mapped, the host's is not";
    host.setVisible(true);
    pump(300ms);
    EXPECT_TRUE(windowIsViewable(view));
    view.setVisible(false);
    EXPECT_FALSE(windowIsViewable(view));
}

TEST_F(EditorWindow, AnEditorInAHiddenWindowLeavesItsMeterAloneAndCatchesUpWhenShown) {
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    auto processor = std::make_unique<TidewardenProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    processor->prepareToPlay(48000.0, 480);
    std::unique_ptr<TidewardenEditor> editor(dynamic_cast<TidewardenEditor*>(processor->createEditor()));
    ASSERT_NE(editor, nullptr);
    {
        HostWindow host;
        editor->addToDesktop(0, host.getWindowHandle());
        editor->setVisible(true);
        pump(400ms);
        const auto& meter = editor->meterForTest();
        ASSERT_EQ(meter.levelDb[0], -100.0f) << "silence so far";

        host.setVisible(false);
        pump(400ms);  // the editor has asked the window system at least once since
        processor->session().raisePeaks(1.5f, 0.25f);
        pump(500ms);
        EXPECT_EQ(meter.levelDb[0], -100.0f) << "the meter moved in a window nobody can see";
        EXPECT_FALSE(meter.clipped[0]);

        host.setVisible(true);
        pump(600ms);
        EXPECT_GT(meter.levelDb[0], -6.0f) << "the meter did not take up the peaks again";
        EXPECT_TRUE(meter.clipped[0]) << "a clip while the window was closed lights the lamp once it opens";
        editor->removeFromDesktop();
    }
    editor.reset();
    processor.reset();
}

}  // namespace
