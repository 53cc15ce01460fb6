#pragma once

#include "net/server/ServerStats.h"
#include "plugin/QrView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tidewarden::plugin {

class SharingSession;

// Covers the editor while a phone is paired: the pairing link as a QR code, the six-digit code,
// the time left, the approval card for a phone that typed the code, and the paired phones with a
// Forget button each. It closes itself 1.2 s after the server completes a pairing. Message thread
// only; everything it shows comes from the session's snapshot, never from the network or the disk.
class PairingPanel : public juce::Component {
public:
    explicit PairingPanel(SharingSession& session);

    void refresh();
    // Shows the approval card for the request `id` from a phone that typed the code, or hides it
    // for id 0 (refresh does this from the server's statistics).
    void showApproval(std::uint64_t id, const std::string& phoneName, const std::string& verificationCode);
    void rebuildDevices(const std::vector<tidewarden::server::PairedPhoneInfo>& devices);
    void resized() override;
    void paint(juce::Graphics& g) override;

    struct DeviceRow {
        std::array<std::uint8_t, 16> id{};
        std::unique_ptr<juce::Label> label;
        std::unique_ptr<juce::TextButton> forget;
    };

    std::function<void()> onClose;
    SharingSession& sessionRef;
    juce::Label heading, instructions, codeLabel, noCameraLabel, expiryLabel, devicesTitle, noneLabel;
    // The approval card: the phone's name in a field of its own (one line, elided), our sentence,
    // and the verification code in a label of its own, larger and in the accent colour, so that
    // nothing the phone chose can pass for the sentence or the code.
    juce::Label approvalName, approvalLabel, approvalCode;
    juce::TextButton doneButton{"Done"}, approveButton{"Pair"}, denyButton{"Deny"};
    QrView qr;
    std::uint64_t pendingId = 0;
    std::uint64_t pairingsAtOpen = 0;  // the server's count of completed pairings when the panel opened
    bool paired = false;
    std::vector<DeviceRow> rows;
    std::vector<std::array<std::uint8_t, 16>> shownIds;
    int refreshCount = 0;

private:
    void setCardVisible(bool visible);
    bool cardVisible() const { return approvalLabel.isVisible(); }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PairingPanel)
};

}  // namespace tidewarden::plugin
