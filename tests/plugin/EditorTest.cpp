// The editor in-process: the window's height as its content changes, the update link moving to a
// row of its own, Start Sharing opening the pairing panel when no phone is paired, and the pixels
// of the pill, the share button and the cards where the layout puts them.

#include "plugin/PairingPanel.h"
#include "plugin/Palette.h"
#include "plugin/PluginEditor.h"
#include "plugin/UpdateCheck.h"

#include "tests/plugin/ColourNear.h"
#include "tests/plugin/JuceTestEnvironment.h"
#include "tests/plugin/ProcessorTestAccess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace tidewarden::plugin;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Editor : public ::testing::Test {
protected:
    void TearDown() override {
        editor.reset();
        processor.reset();
    }

    void open(juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_VST3) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        processor = std::make_unique<TidewardenProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        processor->session().setCustomName("Editor Test " + juce::String(::getpid()) + " " +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        processor->prepareToPlay(48000.0, 480);
        editor.reset(dynamic_cast<TidewardenEditor*>(processor->createEditor()));
        ASSERT_NE(editor, nullptr);
    }

    juce::Colour pixel(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y); }

    tidewarden::test::TempDir temp;
    fs::path folder{temp.path()};
    tidewarden::test::ConfigHome configHome{folder.string()};
    const tidewarden::test::ScopedEnv noUpdates{"TIDEWARDEN_UPDATE_URL", "off"};
    const tidewarden::test::ScopedEnv noSoundServer{"PULSE_SERVER",
                                                    ("unix:" + (folder / "no-sound-server").string()).c_str()};
    std::unique_ptr<TidewardenProcessor> processor;
    std::unique_ptr<TidewardenEditor> editor;
};

using tidewarden::test::near;

}  // namespace

TEST_F(Editor, HeightFollowsTheContent) {
    open();
    EXPECT_EQ(editor->getWidth(), 420);
    EXPECT_EQ(editor->getHeight(), 490) << "not sharing: no hint line, no address";

    ASSERT_TRUE(processor->session().start());
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (processor->session().snapshot().stats.port == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    editor->refreshStatus();
    EXPECT_EQ(editor->getHeight(), 510) << "sharing: the address line and its hint";
    EXPECT_EQ(editor->pillTextForTest(), "READY");

    processor->session().stop();
    editor->refreshStatus();
    EXPECT_EQ(editor->getHeight(), 490);
    EXPECT_EQ(editor->pillTextForTest(), "OFF");
}

TEST_F(Editor, TheStandaloneWindowIsTallerByItsSourceSection) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    // No sound server here: the source is the input, and the capture warning is not shown.
    EXPECT_EQ(editor->getHeight(), 610);
}

TEST_F(Editor, AWideUpdateNoticeMovesToARowOfItsOwn) {
    juce::SharedResourcePointer<UpdateCheck> check;
    const std::vector<std::pair<const char*, int>> cases{
        {"0.2", 490},                             // fits beside the store link
        {"10.20.30.40.50.60.70.80.90.100", 514},  // a row of its own: 24 taller
    };
    for (const auto& [version, height] : cases) {
        {
            const std::lock_guard lock(check->lock);
            check->latestVersion = version;
            check->downloadUrl = "https://tidewarden.app/Tidewarden/download";
        }
        open();
        EXPECT_EQ(editor->getHeight(), height) << version;
        editor.reset();
        processor.reset();
    }
    const std::lock_guard lock(check->lock);
    check->latestVersion.clear();
}

TEST_F(Editor, StartSharingWithoutAPairedPhoneOpensThePairingPanel) {
    open();
    // The click's handler, as a mouse click runs it (the end-to-end tests click for real).
    editor->shareButtonForTest().onClick();
    ASSERT_TRUE(processor->session().isSharing());
    ASSERT_NE(editor->pairingPanelForTest(), nullptr);
    EXPECT_GE(editor->getHeight(), 600);
    auto* panel = editor->pairingPanelForTest();
    EXPECT_EQ(panel->getBounds(), editor->getLocalBounds());
    EXPECT_EQ(panel->heading.getText(), "Pair a phone");
    EXPECT_TRUE(panel->noneLabel.isVisible());
    EXPECT_FALSE(panel->approveButton.isVisible());

    // Within the invitation's readiness the QR code and the six-digit code appear.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (panel->qr.size == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        panel->refresh();
    }
    EXPECT_GT(panel->qr.size, 20);
    EXPECT_EQ(panel->codeLabel.getText().length(), 7) << panel->codeLabel.getText();
    EXPECT_TRUE(panel->expiryLabel.getText().startsWith("Expires in ")) << panel->expiryLabel.getText();
    processor->session().stop();
}

// A phone that types the code chooses its own name (up to 64 bytes). Whatever it is, the card shows
// it on one line in a field of its own, above our sentence, with the code in a larger accent label
// of its own, and nothing of it runs under the buttons.
TEST_F(Editor, TheApprovalCardKeepsThePhonesNameInItsOwnField) {
    open();
    editor->shareButtonForTest().onClick();
    auto* panel = editor->pairingPanelForTest();
    ASSERT_NE(panel, nullptr);
    const std::string names[] = {
        "x\xe2\x80\x9d wants to pair. Pair only if the phone shows 0000.",  // the spoofing name, 53 bytes
        std::string(64, 'W'),
        std::string(32, 'M') + "\n" + std::string(31, 'M'),
        "\xe2\x80\xae"
        "0000 swohs enohp eht fi ylno riaP",
        "",
        "Anna\xe2\x80\x99s iPhone",
    };
    for (const auto& name : names) {
        panel->showApproval(7, name, "4588");
        ASSERT_TRUE(panel->approveButton.isVisible());
        const auto shown = panel->approvalName.getText();
        EXPECT_FALSE(shown.containsAnyOf(juce::CharPointer_UTF8("\"\xe2\x80\x9c\xe2\x80\x9d\n\xe2\x80\xae"))) << shown;
        EXPECT_EQ(panel->approvalLabel.getText(), "wants to pair. Pair only if the phone shows");
        EXPECT_EQ(panel->approvalCode.getText(), "4588");

        // One line: the field is less than two lines of its font high, and its text is elided,
        // never squeezed (a minimum horizontal scale of 1).
        const auto nameBox = panel->approvalName.getBounds();
        EXPECT_LT(nameBox.getHeight(), 2 * panel->approvalName.getFont().getHeight());
        EXPECT_EQ(panel->approvalName.getMinimumHorizontalScale(), 1.0f);
        // The name above the sentence, the code beside it, all of them clear of the buttons.
        for (auto* label : {&panel->approvalName, &panel->approvalLabel, &panel->approvalCode}) {
            EXPECT_FALSE(label->getBounds().intersects(panel->approveButton.getBounds())) << label->getText();
            EXPECT_FALSE(label->getBounds().intersects(panel->denyButton.getBounds())) << label->getText();
            EXPECT_TRUE(panel->getLocalBounds().contains(label->getBounds()));
        }
        EXPECT_LE(nameBox.getBottom(), panel->approvalLabel.getY());
        EXPECT_FALSE(panel->approvalLabel.getBounds().intersects(panel->approvalCode.getBounds()));
        EXPECT_GE(panel->approvalCode.getWidth(),
                  juce::GlyphArrangement::getStringWidthInt(panel->approvalCode.getFont(), "4588"));
        // The code stands out: larger than the sentence and in the accent colour.
        EXPECT_GT(panel->approvalCode.getFont().getHeight(), 1.5f * panel->approvalLabel.getFont().getHeight());
        EXPECT_EQ(panel->approvalCode.findColour(juce::Label::textColourId), tdui::accent);
    }
    // The QR code keeps room enough to be scanned with the card open.
    EXPECT_GE(panel->qr.getHeight(), 150);
    panel->showApproval(0, {}, {});
    EXPECT_FALSE(panel->approveButton.isVisible());
    EXPECT_FALSE(panel->approvalName.isVisible());
    processor->session().stop();
}

TEST_F(Editor, PixelsWhereTheLayoutPutsThem) {
    open();
    const auto image = editor->createComponentSnapshot(editor->getLocalBounds());
    // Background, the accent Start button's middle, the status and meter cards.
    EXPECT_TRUE(near(pixel(image, 5, 5), tdui::background));
    EXPECT_TRUE(near(pixel(image, 30, 70 + 58 + 22), tdui::accent)) << pixel(image, 30, 150).toDisplayString(true);
    EXPECT_TRUE(near(pixel(image, 25, 70 + 114 + 80), tdui::card)) << pixel(image, 25, 264).toDisplayString(true);
    EXPECT_TRUE(near(pixel(image, 25, 70 + 216 + 60), tdui::card));
    // The pill "OFF" at the right of the header: dim at alpha 0x26 over the background, with its dot.
    const auto pillFill = tdui::background.overlaidWith(tdui::dim.withAlpha(static_cast<juce::uint8>(0x26)));
    EXPECT_TRUE(near(pixel(image, 401, 36), pillFill, 4)) << pixel(image, 401, 36).toDisplayString(true);

    // Sharing: the button turns to the panel colour ("Stop Sharing").
    ASSERT_TRUE(processor->session().start());
    editor->refreshStatus();
    const auto sharing = editor->createComponentSnapshot(editor->getLocalBounds());
    EXPECT_TRUE(near(pixel(sharing, 30, 150), tdui::panel, 6)) << pixel(sharing, 30, 150).toDisplayString(true);
    EXPECT_EQ(editor->shareButtonForTest().getButtonText(), "Stop Sharing");
    processor->session().stop();
}

TEST_F(Editor, OpeningAndClosingTwoHundredTimesWhileSharingKeepsTheServer) {
    open();
    editor.reset();
    ASSERT_TRUE(processor->session().start());
    auto* server = ProcessorTestAccess::server(*processor);
    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<juce::AudioProcessorEditor> e(processor->createEditor());
        ASSERT_NE(e, nullptr);
    }
    EXPECT_TRUE(processor->session().isSharing());
    EXPECT_EQ(ProcessorTestAccess::server(*processor), server) << "the editor never stops or restarts the stream";
    processor->session().stop();
}
